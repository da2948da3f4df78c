#pragma once
// Markdown results read into flat document blocks (with md4c), and the readable plain text built
// from them.
#include <QString>
#include <vector>

namespace glasopis {

// A piece of a block's text in one formatting, or a line break inside the block.
struct TextSpan {
  enum class Kind { text, soft_break, hard_break };
  Kind kind = Kind::text;
  QString text;
  bool italic = false;
  bool code = false;
  QString link;  // the address of the link (or image) the text stands for; empty for none
  bool bold = false;

  bool operator==(const TextSpan&) const = default;
};

using TextSpans = std::vector<TextSpan>;

enum class CellAlign { none, left, center, right };

// One block of a document. Lists are flattened: every item is a block with its depth in `level`,
// and a paragraph that continues an item has that item's level.
struct DocumentBlock {
  // "heading", "paragraph", "bullet", "numbered", "task", "code", "rule" or "table"
  QString kind;
  // The plain text: the spans' texts with every line break as "\n"; for a table, empty.
  QString text;
  // 1..3 for headings; for list items and what continues them, the depth from 1; 0 otherwise.
  int level = 0;
  TextSpans spans;
  // How many block quotes hold the block.
  int quote = 0;
  // Numbered items: the number and its marker ("3." or "3)"); task items: "☐" or "☑".
  int number = 0;
  QString marker;
  // Task items: whether the box is ticked.
  bool checked = false;
  // Tables: rows of cells, the header row first, and each column's alignment.
  std::vector<std::vector<TextSpans>> rows;
  std::vector<CellAlign> align;

  bool operator==(const DocumentBlock&) const = default;
};

// The blocks of Markdown `text` in source order; empty when the text has no non-empty line.
// Besides Markdown's own headings, the first line of the text and a short line standing alone
// between empty lines are taken for headings, as AI answers and hand-written notes use them.
std::vector<DocumentBlock> document_blocks(const QString& text);

// The blocks of a tab that is shown line for line rather than as Markdown: one block per
// non-empty line, its text as it is. With `marked`, a line "# X" is a heading and "- X" a bullet,
// as the timestamps tab shows them.
std::vector<DocumentBlock> line_blocks(const QString& text, bool marked);

// Plain text for reading: one empty line between blocks, none inside a run of list items,
// bullets shown as "- ", task boxes as "☐"/"☑", nested items and block quotes indented, links
// followed by their address, tables aligned in columns, a final LF; empty when there are no
// blocks.
QString readable_text(const std::vector<DocumentBlock>& blocks);
QString markdown_to_readable_text(const QString& text);

// The text of `spans` with line breaks as "\n" and, when `with_addresses`, a link's address in
// parentheses after its text (unless the text is the address).
QString spans_text(const TextSpans& spans, bool with_addresses);

}  // namespace glasopis

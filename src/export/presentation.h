#pragma once
// Markdown results parsed into flat document blocks, and the readable plain text built from them.
#include <QString>
#include <vector>

namespace glasopis {

// One non-empty source line of a Markdown text, with its inline markup removed.
struct DocumentBlock {
  QString kind;   // "heading", "bullet", "numbered" or "paragraph"
  QString text;   // for "numbered", begins with the item's own marker ("3." or "3)")
  int level = 0;  // 1..3 for headings, 0 otherwise

  bool operator==(const DocumentBlock&) const = default;
};

// The blocks of `text` in source order; empty when the text has no non-empty line.
std::vector<DocumentBlock> document_blocks(const QString& text);

// Plain text for reading: one empty line between blocks, none inside a run of list items,
// bullets shown as "- ", a final LF; empty when there are no blocks.
QString markdown_to_readable_text(const QString& text);

}  // namespace glasopis

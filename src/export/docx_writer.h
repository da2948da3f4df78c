#pragma once
// A small writer of Word (Office Open XML) documents: paragraphs of runs and simple tables in the
// named styles the export needs, packed with libzip.
#include <QByteArray>
#include <QString>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "core/errors.h"

namespace glasopis {

// A style that does not exist or a package libzip could not build.
class DocxError : public Error {
 public:
  using Error::Error;
};

struct DocxRgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// Character formatting; an unset field keeps what the style (or the document default) gives.
struct DocxFont {
  std::optional<QString> name;
  std::optional<double> size_pt;
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<bool> underline;
  std::optional<DocxRgb> color;
};

struct DocxStyle {
  QString style_id;  // "Heading1"
  QString name;      // the name Word and python-docx show: "Heading 1"
  std::optional<QString> based_on;
  std::optional<QString> next;
  std::optional<int> outline_level;  // 0 for "Heading 1"
  std::optional<int> num_id;         // the list the style's paragraphs belong to
  DocxFont font;
  std::optional<double> space_before_pt;
  std::optional<double> space_after_pt;
  std::optional<double> indent_pt;
  bool character = false;      // a character style ("Hyperlink") rather than a paragraph style
  bool always_written = true;  // otherwise only a document that uses it carries it
};

struct DocxRun {
  QString text;
  DocxFont font;
  QString link;  // an external address: the run is part of a hyperlink to it
};

struct DocxParagraph {
  QString style_id;           // empty for the default paragraph style
  std::optional<int> num_id;  // overrides the style's list, e.g. to restart numbering
  std::optional<double> indent_pt;
  std::optional<double> space_after_pt;
  QString align;            // empty, "center" or "right"
  bool rule_below = false;  // a thin line under the paragraph
  std::vector<DocxRun> runs;

  DocxRun& add_run(const QString& text) {
    runs.push_back({text, {}, {}});
    return runs.back();
  }
};

// A table with thin borders; each cell holds one paragraph.
struct DocxTable {
  std::vector<int> column_twips;
  std::vector<std::vector<DocxParagraph>> rows;
  bool header_row = true;  // the first row repeats on every page
};

class DocxDocument {
 public:
  // The default template: "Normal", "Heading 1"…"Heading 3", "List Bullet" (bullets) and
  // "List Number" (automatic numbers), A4 pages; and, in the documents that use them,
  // "List Bullet 2", "List Bullet 3", "List Number 2", "List Number 3", "List Paragraph",
  // "Quote" and the character style "Hyperlink".
  DocxDocument();

  // The style shown under `name` ("Heading 1"); throws DocxError when there is none.
  DocxStyle& style(const QString& name);
  // A new paragraph at the end; an empty name means the default paragraph style. The reference
  // stays valid while the document lives.
  DocxParagraph& add_paragraph(const QString& style_name = QString());
  // A fresh instance of the "List Number" numbering (of "List Number 2" or "3" for `level` 2
  // or 3) that counts from `start`; give it to the paragraphs of one list so that each list starts
  // over instead of continuing the previous one.
  int add_numbered_list(int start, int level = 1);
  // A new table at the end; the reference stays valid while the document lives.
  DocxTable& add_table();
  // The width of the text between the page margins.
  static int text_width_twips();

  // The whole package as the bytes of a .docx file.
  QByteArray to_bytes() const;
  // Replaces `path` whole; a failed save leaves the old file as it was.
  void save(const QString& path) const;

 private:
  QByteArray _document_xml() const;
  QByteArray _styles_xml() const;
  QByteArray _numbering_xml() const;

  bool _uses_style(const QString& style_id) const;
  // The address of every hyperlink in the order of its relationship id.
  std::vector<QString> _link_targets() const;

  std::vector<DocxStyle> styles_;
  std::deque<std::variant<DocxParagraph, DocxTable>> body_;
  struct ListStart {
    int abstract_id;
    int start;
  };
  std::vector<ListStart> list_starts_;  // each list from add_numbered_list, in order
};

}  // namespace glasopis

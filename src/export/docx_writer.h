#pragma once
// A small writer of Word (Office Open XML) documents: paragraphs of plain runs in the six named
// paragraph styles the export needs, packed with libzip.
#include <QByteArray>
#include <QString>
#include <deque>
#include <optional>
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
};

struct DocxRun {
  QString text;
  DocxFont font;
};

struct DocxParagraph {
  QString style_id;            // empty for the default paragraph style
  std::optional<int> num_id;   // overrides the style's list, e.g. to restart numbering
  std::vector<DocxRun> runs;

  DocxRun& add_run(const QString& text) {
    runs.push_back({text, {}});
    return runs.back();
  }
};

class DocxDocument {
 public:
  // The default template: "Normal", "Heading 1"…"Heading 3", "List Bullet" (bullets) and
  // "List Number" (automatic numbers), A4 pages.
  DocxDocument();

  // The style shown under `name` ("Heading 1"); throws DocxError when there is none.
  DocxStyle& style(const QString& name);
  // A new paragraph at the end; an empty name means the default paragraph style. The reference
  // stays valid while the document lives.
  DocxParagraph& add_paragraph(const QString& style_name = QString());
  // A fresh instance of the "List Number" numbering that counts from `start`; give it to the
  // paragraphs of one list so that each list starts over instead of continuing the previous one.
  int add_numbered_list(int start);

  // The whole package as the bytes of a .docx file.
  QByteArray to_bytes() const;
  // Replaces `path` whole; a failed save leaves the old file as it was.
  void save(const QString& path) const;

 private:
  QByteArray _document_xml() const;
  QByteArray _styles_xml() const;
  QByteArray _numbering_xml() const;

  std::vector<DocxStyle> styles_;
  std::deque<DocxParagraph> paragraphs_;
  std::vector<int> list_starts_;  // start of each list from add_numbered_list, in order
};

}  // namespace glasopis

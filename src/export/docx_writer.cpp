#include "export/docx_writer.h"

#include <zip.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/files.h"

namespace glasopis {

namespace {

constexpr int kBulletNumId = 1;
constexpr int kNumberNumId = 2;
constexpr int kFirstListNumId = 3;

// A4 less the margins written in the section properties.
constexpr int kPageWidthTwips = 11906;
constexpr int kLeftMarginTwips = 1701;
constexpr int kRightMarginTwips = 850;

// The list styles, each with its own numbering definition. Only the first two are in every
// document; the deeper levels join when a document uses them, so their numbering ids stay clear
// of the instances add_numbered_list hands out.
struct ListStyle {
  const char* style_id;
  const char* name;
  int abstract_id;
  int num_id;
  const char* format;
  char16_t symbol;  // the bullet, or 0 for numbers
  int level;
};
constexpr ListStyle kListStyles[] = {
    {"ListBullet", "List Bullet", 0, kBulletNumId, "bullet", u'\u2022', 1},
    {"ListNumber", "List Number", 1, kNumberNumId, "decimal", 0, 1},
    {"ListBullet2", "List Bullet 2", 2, 32001, "bullet", u'\u25E6', 2},
    {"ListNumber2", "List Number 2", 3, 32002, "decimal", 0, 2},
    {"ListBullet3", "List Bullet 3", 4, 32003, "bullet", u'\u25AA', 3},
    {"ListNumber3", "List Number 3", 5, 32004, "decimal", 0, 3},
};

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const char kWordNamespace[] = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const char kRelNamespace[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// XML 1.0 admits TAB, LF, CR and the rest of Unicode except the other C0 controls, lone
// surrogates, U+FFFE and U+FFFF. Anything else would make Word refuse the whole file, so it goes.
bool _allowed_in_xml(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// Escaped for element text and for attribute values in double quotes.
void _append_escaped(QString& out, const QString& text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
      out += c;
      out += text.at(++i);
      continue;
    }
    if (!_allowed_in_xml(c.unicode())) continue;
    switch (c.unicode()) {
      case u'&':
        out += QLatin1String("&amp;");
        break;
      case u'<':
        out += QLatin1String("&lt;");
        break;
      case u'>':
        out += QLatin1String("&gt;");
        break;
      case u'"':
        out += QLatin1String("&quot;");
        break;
      default:
        out += c;
    }
  }
}

QString _escaped(const QString& text) {
  QString out;
  out.reserve(text.size());
  _append_escaped(out, text);
  return out;
}

QString _attr(const char* name, const QString& value) {
  return QStringLiteral(" %1=\"%2\"").arg(QLatin1String(name), _escaped(value));
}

QString _val_element(const char* element, const QString& value) {
  return QStringLiteral("<%1%2/>").arg(QLatin1String(element), _attr("w:val", value));
}

int _half_points(double pt) { return static_cast<int>(std::lround(pt * 2.0)); }
int _twips(double pt) { return static_cast<int>(std::lround(pt * 20.0)); }

QString _hex_color(const DocxRgb& rgb) {
  const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  return QString::asprintf("%02X%02X%02X", clamp(rgb.red), clamp(rgb.green), clamp(rgb.blue));
}

// Children in the order the schema requires: rStyle, rFonts, b, bCs, i, iCs, color, sz, szCs, u.
QString _run_properties(const DocxFont& font, const QString& character_style = QString()) {
  QString x;
  if (!character_style.isEmpty()) x += _val_element("w:rStyle", character_style);
  if (font.name) {
    x += QStringLiteral("<w:rFonts") + _attr("w:ascii", *font.name) + _attr("w:hAnsi", *font.name) +
         _attr("w:eastAsia", *font.name) + _attr("w:cs", *font.name) + QStringLiteral("/>");
  }
  if (font.bold) {
    x += *font.bold ? QStringLiteral("<w:b/><w:bCs/>") : QStringLiteral("<w:b w:val=\"0\"/><w:bCs w:val=\"0\"/>");
  }
  if (font.italic) {
    x += *font.italic ? QStringLiteral("<w:i/><w:iCs/>") : QStringLiteral("<w:i w:val=\"0\"/><w:iCs w:val=\"0\"/>");
  }
  if (font.color) x += _val_element("w:color", _hex_color(*font.color));
  if (font.size_pt) {
    const QString half = QString::number(_half_points(*font.size_pt));
    x += _val_element("w:sz", half) + _val_element("w:szCs", half);
  }
  if (font.underline) x += _val_element("w:u", *font.underline ? QStringLiteral("single") : QStringLiteral("none"));
  return x.isEmpty() ? x : QStringLiteral("<w:rPr>") + x + QStringLiteral("</w:rPr>");
}

QString _num_pr(int num_id) {
  return QStringLiteral("<w:numPr><w:ilvl w:val=\"0\"/>") + _val_element("w:numId", QString::number(num_id)) +
         QStringLiteral("</w:numPr>");
}

// Tabs and line breaks inside a run become Word's own elements; spaces at either end of a
// piece are kept by xml:space.
void _append_run_text(QString& out, const QString& text) {
  QString piece;
  const auto flush = [&] {
    if (piece.isEmpty()) return;
    out += QLatin1String("<w:t xml:space=\"preserve\">");
    _append_escaped(out, piece);
    out += QLatin1String("</w:t>");
    piece.clear();
  };
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c == u'\t') {
      flush();
      out += QLatin1String("<w:tab/>");
    } else if (c == u'\n' || c == u'\r') {
      if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
      flush();
      out += QLatin1String("<w:br/>");
    } else {
      piece += c;
    }
  }
  flush();
  if (text.isEmpty()) out += QLatin1String("<w:t xml:space=\"preserve\"></w:t>");
}

// Word keeps the built-in heading names in lower case and shows them capitalised.
QString _stored_style_name(const QString& name) {
  if (name.startsWith(QLatin1String("Heading "))) return name.toLower();
  return name;
}

DocxStyle _heading_style(int level, double before_pt, std::optional<double> size_pt, DocxRgb color) {
  DocxStyle style;
  style.style_id = QStringLiteral("Heading%1").arg(level);
  style.name = QStringLiteral("Heading %1").arg(level);
  style.based_on = QStringLiteral("Normal");
  style.next = QStringLiteral("Normal");
  style.outline_level = level - 1;
  style.font.bold = true;
  style.font.size_pt = size_pt;
  style.font.color = color;
  style.space_before_pt = before_pt;
  style.space_after_pt = 0.0;
  return style;
}

DocxStyle _list_style(const ListStyle& list) {
  DocxStyle style;
  style.style_id = QLatin1String(list.style_id);
  style.name = QLatin1String(list.name);
  style.based_on = QStringLiteral("Normal");
  style.num_id = list.num_id;
  style.always_written = list.level == 1;
  return style;
}

DocxStyle _optional_style(const char* id, const char* name) {
  DocxStyle style;
  style.style_id = QLatin1String(id);
  style.name = QLatin1String(name);
  style.always_written = false;
  return style;
}

QByteArray _utf8(const QString& xml) { return xml.toUtf8(); }

QByteArray _content_types_xml() {
  return QByteArray(kXmlDeclaration) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "<Override PartName=\"/word/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
         "<Override PartName=\"/word/numbering.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
         "<Override PartName=\"/word/settings.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
         "</Types>";
}

QByteArray _package_rels_xml() {
  return QByteArray(kXmlDeclaration) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/>"
         "</Relationships>";
}

// Hyperlinks take the relationship ids after the three parts.
constexpr int kFirstLinkRelationship = 4;

QByteArray _document_rels_xml(const std::vector<QString>& link_targets) {
  QByteArray xml =
      QByteArray(kXmlDeclaration) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
      "Target=\"numbering.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" "
      "Target=\"settings.xml\"/>";
  for (std::size_t i = 0; i < link_targets.size(); ++i) {
    xml +=
        _utf8(QStringLiteral("<Relationship Id=\"rId%1\" "
                             "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\"")
                  .arg(kFirstLinkRelationship + static_cast<int>(i)) +
              _attr("Target", link_targets[i]) + QStringLiteral(" TargetMode=\"External\"/>"));
  }
  return xml + "</Relationships>";
}

// Without a compatibility mode Word would open the file as a Word 2007 document.
QByteArray _settings_xml() {
  return QByteArray(kXmlDeclaration) + "<w:settings xmlns:w=\"" + kWordNamespace +
         "\">"
         "<w:defaultTabStop w:val=\"708\"/>"
         "<w:characterSpacingControl w:val=\"doNotCompress\"/>"
         "<w:compat><w:compatSetting w:name=\"compatibilityMode\" w:uri=\"http://schemas.microsoft.com/office/word\" "
         "w:val=\"15\"/></w:compat>"
         "</w:settings>";
}

QString _abstract_list(const ListStyle& list) {
  const QString text = list.symbol ? QString(QChar(list.symbol)) : QStringLiteral("%1.");
  // One arg() call: the level text "%1." must not be taken for a placeholder itself.
  return QStringLiteral(
             "<w:abstractNum w:abstractNumId=\"%1\">"
             "<w:multiLevelType w:val=\"singleLevel\"/>"
             "<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"%2\"/>"
             "<w:pStyle w:val=\"%3\"/>%4<w:lvlJc w:val=\"left\"/>"
             "<w:pPr><w:ind w:left=\"%5\" w:hanging=\"360\"/></w:pPr></w:lvl>"
             "</w:abstractNum>")
      .arg(QString::number(list.abstract_id), QLatin1String(list.format), QLatin1String(list.style_id),
           _val_element("w:lvlText", text), QString::number(720 * list.level));
}

QString _paragraph_xml(const DocxParagraph& paragraph, const std::vector<QString>& link_targets) {
  QString xml = QStringLiteral("<w:p>");
  QString ppr;
  if (!paragraph.style_id.isEmpty()) ppr += _val_element("w:pStyle", paragraph.style_id);
  if (paragraph.num_id) ppr += _num_pr(*paragraph.num_id);
  if (paragraph.rule_below) {
    ppr += QLatin1String("<w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"auto\"/></w:pBdr>");
  }
  if (paragraph.space_after_pt)
    ppr += QStringLiteral("<w:spacing%1/>").arg(_attr("w:after", QString::number(_twips(*paragraph.space_after_pt))));
  if (paragraph.indent_pt)
    ppr += QStringLiteral("<w:ind%1/>").arg(_attr("w:left", QString::number(_twips(*paragraph.indent_pt))));
  if (!paragraph.align.isEmpty()) ppr += _val_element("w:jc", paragraph.align);
  if (!ppr.isEmpty()) xml += QLatin1String("<w:pPr>") + ppr + QLatin1String("</w:pPr>");

  QString open_link;
  for (const DocxRun& run : paragraph.runs) {
    if (run.link != open_link) {
      if (!open_link.isEmpty()) xml += QLatin1String("</w:hyperlink>");
      open_link = run.link;
      if (!open_link.isEmpty()) {
        const auto index = std::find(link_targets.begin(), link_targets.end(), open_link) - link_targets.begin();
        xml += QStringLiteral("<w:hyperlink r:id=\"rId%1\" w:history=\"1\">")
                   .arg(kFirstLinkRelationship + static_cast<int>(index));
      }
    }
    xml += QLatin1String("<w:r>");
    xml += _run_properties(run.font, run.link.isEmpty() ? QString() : QStringLiteral("Hyperlink"));
    _append_run_text(xml, run.text);
    xml += QLatin1String("</w:r>");
  }
  if (!open_link.isEmpty()) xml += QLatin1String("</w:hyperlink>");
  return xml + QLatin1String("</w:p>");
}

QString _table_xml(const DocxTable& table, const std::vector<QString>& link_targets) {
  std::size_t columns = table.column_twips.size();
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  std::vector<int> widths = table.column_twips;
  widths.resize(columns, 1000);
  int total = 0;
  for (const int width : widths) total += width;

  QString xml = QStringLiteral("<w:tbl><w:tblPr><w:tblW w:w=\"%1\" w:type=\"dxa\"/><w:tblBorders>").arg(total);
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    xml +=
        QStringLiteral("<w:%1 w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"808080\"/>").arg(QLatin1String(side));
  }
  xml += QLatin1String("</w:tblBorders><w:tblLayout w:type=\"fixed\"/></w:tblPr><w:tblGrid>");
  for (const int width : widths) xml += QStringLiteral("<w:gridCol w:w=\"%1\"/>").arg(width);
  xml += QLatin1String("</w:tblGrid>");
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    xml += QLatin1String("<w:tr>");
    if (r == 0 && table.header_row) xml += QLatin1String("<w:trPr><w:tblHeader/></w:trPr>");
    for (std::size_t c = 0; c < columns; ++c) {
      xml += QStringLiteral("<w:tc><w:tcPr><w:tcW w:w=\"%1\" w:type=\"dxa\"/></w:tcPr>").arg(widths[c]);
      // Word refuses a cell without a paragraph.
      xml += c < table.rows[r].size() ? _paragraph_xml(table.rows[r][c], link_targets) : QStringLiteral("<w:p/>");
      xml += QLatin1String("</w:tc>");
    }
    xml += QLatin1String("</w:tr>");
  }
  return xml + QLatin1String("</w:tbl>");
}

// libzip objects released on every path out.
struct ZipSourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;

// `error` is the caller's own; `cause`, when given, is an error held by libzip that is copied.
[[noreturn]] void _throw_zip(const char* what, zip_error_t* error, const zip_error_t* cause = nullptr) {
  if (cause) zip_error_set(error, zip_error_code_zip(cause), zip_error_code_system(cause));
  const QString reason = QString::fromUtf8(zip_error_strerror(error));
  zip_error_fini(error);
  throw DocxError(QStringLiteral("Не удалось собрать документ Word (%1): %2").arg(QLatin1String(what), reason));
}

// The package assembled in memory, so that a failure can never leave half a file on disk.
QByteArray _zip_parts(const std::vector<std::pair<const char*, QByteArray>>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  ZipSourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) _throw_zip("buffer", &error);
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!archive) _throw_zip("open", &error);
  // The archive now owns a reference; keep ours to read the result after zip_close.
  zip_source_keep(buffer.get());

  for (const auto& [name, data] : parts) {
    zip_source_t* source = zip_source_buffer(archive, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
    if (!source || zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8) < 0) {
      if (source) zip_source_free(source);
      zip_error_set(&error, zip_error_code_zip(zip_get_error(archive)), zip_error_code_system(zip_get_error(archive)));
      zip_discard(archive);
      _throw_zip(name, &error);
    }
  }
  if (zip_close(archive) < 0) {
    zip_error_set(&error, zip_error_code_zip(zip_get_error(archive)), zip_error_code_system(zip_get_error(archive)));
    zip_discard(archive);
    _throw_zip("close", &error);
  }

  zip_source_t* src = buffer.get();
  if (zip_source_open(src) < 0) _throw_zip("read", &error, zip_source_error(src));
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  QByteArray bytes;
  if (size > 0) {
    bytes.resize(static_cast<qsizetype>(size));
    if (zip_source_read(src, bytes.data(), static_cast<zip_uint64_t>(size)) != size) {
      zip_error_set(&error, zip_error_code_zip(zip_source_error(src)), zip_error_code_system(zip_source_error(src)));
      zip_source_close(src);
      _throw_zip("read", &error);
    }
  }
  zip_source_close(src);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace

DocxDocument::DocxDocument() {
  DocxStyle normal;
  normal.style_id = QStringLiteral("Normal");
  normal.name = QStringLiteral("Normal");
  styles_.push_back(normal);
  styles_.push_back(_heading_style(1, 24.0, 14.0, {0x36, 0x5F, 0x91}));
  styles_.push_back(_heading_style(2, 10.0, 13.0, {0x4F, 0x81, 0xBD}));
  styles_.push_back(_heading_style(3, 10.0, std::nullopt, {0x4F, 0x81, 0xBD}));
  for (const ListStyle& list : kListStyles) styles_.push_back(_list_style(list));

  DocxStyle list_paragraph = _optional_style("ListParagraph", "List Paragraph");
  list_paragraph.based_on = QStringLiteral("Normal");
  list_paragraph.indent_pt = 36.0;
  styles_.push_back(list_paragraph);

  DocxStyle quote = _optional_style("Quote", "Quote");
  quote.based_on = QStringLiteral("Normal");
  quote.next = QStringLiteral("Normal");
  quote.indent_pt = 36.0;
  quote.font.italic = true;
  quote.font.color = DocxRgb{0x40, 0x40, 0x40};
  styles_.push_back(quote);

  DocxStyle hyperlink = _optional_style("Hyperlink", "Hyperlink");
  hyperlink.character = true;
  hyperlink.font.color = DocxRgb{0x05, 0x63, 0xC1};
  hyperlink.font.underline = true;
  styles_.push_back(hyperlink);
}

DocxStyle& DocxDocument::style(const QString& name) {
  for (DocxStyle& style : styles_) {
    if (style.name == name) return style;
  }
  throw DocxError(QStringLiteral("В шаблоне документа Word нет стиля «%1»").arg(name));
}

DocxParagraph& DocxDocument::add_paragraph(const QString& style_name) {
  DocxParagraph paragraph;
  if (!style_name.isEmpty() && style_name != QLatin1String("Normal")) {
    paragraph.style_id = style(style_name).style_id;
  }
  return std::get<DocxParagraph>(body_.emplace_back(std::move(paragraph)));
}

DocxTable& DocxDocument::add_table() { return std::get<DocxTable>(body_.emplace_back(DocxTable{})); }

int DocxDocument::text_width_twips() { return kPageWidthTwips - kLeftMarginTwips - kRightMarginTwips; }

int DocxDocument::add_numbered_list(int start, int level) {
  const int abstract_id = level >= 3 ? 5 : level == 2 ? 3 : 1;
  list_starts_.push_back({abstract_id, std::max(start, 0)});
  return kFirstListNumId + static_cast<int>(list_starts_.size()) - 1;
}

bool DocxDocument::_uses_style(const QString& style_id) const {
  const bool character = style_id == QLatin1String("Hyperlink");
  const auto uses = [&](const DocxParagraph& paragraph) {
    if (!character) return paragraph.style_id == style_id;
    return std::any_of(paragraph.runs.begin(), paragraph.runs.end(),
                       [](const DocxRun& run) { return !run.link.isEmpty(); });
  };
  for (const auto& item : body_) {
    if (const auto* paragraph = std::get_if<DocxParagraph>(&item)) {
      if (uses(*paragraph)) return true;
      continue;
    }
    for (const auto& row : std::get<DocxTable>(item).rows) {
      if (std::any_of(row.begin(), row.end(), uses)) return true;
    }
  }
  return false;
}

std::vector<QString> DocxDocument::_link_targets() const {
  std::vector<QString> targets;
  const auto collect = [&](const DocxParagraph& paragraph) {
    for (const DocxRun& run : paragraph.runs) {
      if (!run.link.isEmpty() && std::find(targets.begin(), targets.end(), run.link) == targets.end()) {
        targets.push_back(run.link);
      }
    }
  };
  for (const auto& item : body_) {
    if (const auto* paragraph = std::get_if<DocxParagraph>(&item)) {
      collect(*paragraph);
      continue;
    }
    for (const auto& row : std::get<DocxTable>(item).rows) std::for_each(row.begin(), row.end(), collect);
  }
  return targets;
}

QByteArray DocxDocument::_document_xml() const {
  const std::vector<QString> link_targets = _link_targets();
  QString xml;
  xml.reserve(1024 + static_cast<qsizetype>(body_.size()) * 160);
  xml += QStringLiteral("<w:document xmlns:w=\"%1\" xmlns:r=\"%2\"><w:body>")
             .arg(QLatin1String(kWordNamespace), QLatin1String(kRelNamespace));
  bool after_table = false;
  for (const auto& item : body_) {
    if (const auto* paragraph = std::get_if<DocxParagraph>(&item)) {
      xml += _paragraph_xml(*paragraph, link_targets);
      after_table = false;
      continue;
    }
    // Two tables in a row would grow into one.
    if (after_table) xml += QLatin1String("<w:p/>");
    xml += _table_xml(std::get<DocxTable>(item), link_targets);
    after_table = true;
  }
  // Word ends a document with a paragraph; after a table it would add one itself.
  if (after_table) xml += QLatin1String("<w:p/>");
  // A4 with the margins Russian documents customarily use.
  xml += QStringLiteral(
             "<w:sectPr><w:pgSz w:w=\"%1\" w:h=\"16838\"/>"
             "<w:pgMar w:top=\"1134\" w:right=\"%2\" w:bottom=\"1134\" w:left=\"%3\" w:header=\"708\" "
             "w:footer=\"708\" w:gutter=\"0\"/><w:cols w:space=\"708\"/></w:sectPr>"
             "</w:body></w:document>")
             .arg(kPageWidthTwips)
             .arg(kRightMarginTwips)
             .arg(kLeftMarginTwips);
  return QByteArray(kXmlDeclaration) + _utf8(xml);
}

QByteArray DocxDocument::_styles_xml() const {
  QString xml = QStringLiteral("<w:styles xmlns:w=\"%1\">").arg(QLatin1String(kWordNamespace));
  xml += QLatin1String(
      "<w:docDefaults><w:rPrDefault><w:rPr>"
      "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>"
      "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr></w:rPrDefault>"
      "<w:pPrDefault><w:pPr><w:spacing w:after=\"200\" w:line=\"276\" w:lineRule=\"auto\"/>"
      "</w:pPr></w:pPrDefault></w:docDefaults>");
  for (const DocxStyle& style : styles_) {
    if (!style.always_written && !_uses_style(style.style_id)) continue;
    const bool is_default = style.style_id == QLatin1String("Normal");
    xml += QStringLiteral("<w:style w:type=\"%1\"%2%3>")
               .arg(style.character ? QStringLiteral("character") : QStringLiteral("paragraph"),
                    is_default ? QStringLiteral(" w:default=\"1\"") : QString(), _attr("w:styleId", style.style_id));
    xml += _val_element("w:name", _stored_style_name(style.name));
    if (style.based_on) xml += _val_element("w:basedOn", *style.based_on);
    if (style.next) xml += _val_element("w:next", *style.next);
    if (style.outline_level) xml += QLatin1String("<w:uiPriority w:val=\"9\"/>");
    if (is_default || style.outline_level) xml += QLatin1String("<w:qFormat/>");

    QString ppr;
    if (style.outline_level) ppr += QLatin1String("<w:keepNext/><w:keepLines/>");
    if (style.num_id) ppr += _num_pr(*style.num_id);
    if (style.space_before_pt || style.space_after_pt) {
      ppr += QLatin1String("<w:spacing");
      if (style.space_before_pt) ppr += _attr("w:before", QString::number(_twips(*style.space_before_pt)));
      if (style.space_after_pt) ppr += _attr("w:after", QString::number(_twips(*style.space_after_pt)));
      ppr += QLatin1String("/>");
    }
    if (style.indent_pt)
      ppr += QStringLiteral("<w:ind%1/>").arg(_attr("w:left", QString::number(_twips(*style.indent_pt))));
    if (style.outline_level) ppr += _val_element("w:outlineLvl", QString::number(*style.outline_level));
    if (!ppr.isEmpty()) xml += QLatin1String("<w:pPr>") + ppr + QLatin1String("</w:pPr>");
    xml += _run_properties(style.font);
    xml += QLatin1String("</w:style>");
  }
  xml += QLatin1String("</w:styles>");
  return QByteArray(kXmlDeclaration) + _utf8(xml);
}

QByteArray DocxDocument::_numbering_xml() const {
  const auto needed = [&](const ListStyle& list) {
    return list.level == 1 || _uses_style(QLatin1String(list.style_id)) ||
           std::any_of(list_starts_.begin(), list_starts_.end(),
                       [&](const ListStart& start) { return start.abstract_id == list.abstract_id; });
  };
  QString xml = QStringLiteral("<w:numbering xmlns:w=\"%1\">").arg(QLatin1String(kWordNamespace));
  // Every abstract definition comes before the first instance, as the schema orders them.
  for (const ListStyle& list : kListStyles) {
    if (needed(list)) xml += _abstract_list(list);
  }
  for (const ListStyle& list : kListStyles) {
    if (!needed(list)) continue;
    xml += QStringLiteral("<w:num w:numId=\"%1\"><w:abstractNumId w:val=\"%2\"/></w:num>")
               .arg(list.num_id)
               .arg(list.abstract_id);
  }
  for (std::size_t i = 0; i < list_starts_.size(); ++i) {
    xml += QStringLiteral(
               "<w:num w:numId=\"%1\"><w:abstractNumId w:val=\"%2\"/>"
               "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"%3\"/>"
               "</w:lvlOverride></w:num>")
               .arg(kFirstListNumId + static_cast<int>(i))
               .arg(list_starts_[i].abstract_id)
               .arg(list_starts_[i].start);
  }
  xml += QLatin1String("</w:numbering>");
  return QByteArray(kXmlDeclaration) + _utf8(xml);
}

QByteArray DocxDocument::to_bytes() const {
  // The content types come first, as Word itself writes them.
  return _zip_parts({
      {"[Content_Types].xml", _content_types_xml()},
      {"_rels/.rels", _package_rels_xml()},
      {"word/document.xml", _document_xml()},
      {"word/_rels/document.xml.rels", _document_rels_xml(_link_targets())},
      {"word/styles.xml", _styles_xml()},
      {"word/numbering.xml", _numbering_xml()},
      {"word/settings.xml", _settings_xml()},
  });
}

void DocxDocument::save(const QString& path) const { write_file_atomically(path, to_bytes()); }

}  // namespace glasopis

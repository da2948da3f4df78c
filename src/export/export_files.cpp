#include "export/export_files.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <optional>

#include "core/text.h"
#include "export/docx_writer.h"
#include "export/presentation.h"
#include "platform/files.h"

namespace glasopis {

namespace {

constexpr DocxRgb kHeadingRunColor{15, 42, 86};
// Word will not number a list from beyond this.
constexpr int kLargestListStart = 32767;

// The last component's part from its last dot, unless that dot opens or ends the component.
QString _path_suffix(const QString& path) {
  qsizetype start = path.lastIndexOf(QLatin1Char('/')) + 1;
#ifdef Q_OS_WIN
  start = std::max(start, path.lastIndexOf(QLatin1Char('\\')) + 1);
#endif
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  if (dot <= start || dot >= path.size() - 1) return QString();
  return path.mid(dot);
}

QString _with_suffix(const QString& path, const QString& suffix) {
  const QString current = _path_suffix(path);
  return path.left(path.size() - current.size()) + suffix;
}

void _configure_docx_styles(DocxDocument& document) {
  const QString calibri = QStringLiteral("Calibri");
  struct Change {
    const char* style;
    double size_pt;
    std::optional<DocxRgb> heading_color;
    std::optional<double> space_before_pt;
    std::optional<double> space_after_pt;
  };
  const Change changes[] = {
      {"Normal", 11, std::nullopt, std::nullopt, std::nullopt},
      {"Heading 1", 20, DocxRgb{15, 42, 86}, 0, 6},
      {"Heading 2", 15, DocxRgb{20, 58, 111}, 10, 6},
      {"Heading 3", 13, DocxRgb{22, 63, 92}, 10, 6},
      {"List Bullet", 11, std::nullopt, std::nullopt, 4},
      {"List Number", 11, std::nullopt, std::nullopt, 4},
  };
  for (const Change& change : changes) {
    DocxStyle& style = document.style(QLatin1String(change.style));
    style.font.name = calibri;
    style.font.size_pt = change.size_pt;
    if (change.heading_color) {
      style.font.bold = true;
      style.font.color = change.heading_color;
    }
    if (change.space_before_pt) style.space_before_pt = change.space_before_pt;
    if (change.space_after_pt) style.space_after_pt = change.space_after_pt;
  }
}

// A numbered block's text is its marker, white space and the item; Word draws the number itself.
struct NumberedItem {
  int number = 1;
  QString text;
};

NumberedItem _split_numbered(const QString& text) {
  static const QRegularExpression marker(QStringLiteral("^(\\d+)[.)]"),
                                         QRegularExpression::UseUnicodePropertiesOption);
  const QRegularExpressionMatch m = marker.match(text);
  const qsizetype end = m.hasMatch() ? m.capturedEnd(0) : 0;
  if (end == 0 || end >= text.size() || !is_unicode_space(text.at(end).unicode())) {
    return {1, trim_unicode(text)};
  }
  long long number = 0;
  for (const char32_t digit : m.captured(1).toUcs4()) {
    number = std::min<long long>(number * 10 + QChar::digitValue(digit), kLargestListStart);
  }
  return {static_cast<int>(number), trim_unicode(text.mid(end))};
}

}  // namespace

QString normalize_export_path(const QString& path, const QString& selected_filter) {
  const QString filter = selected_filter.toLower();
  if (filter.contains(QLatin1String("docx"))) return _with_suffix(path, QStringLiteral(".docx"));
  if (filter.contains(QLatin1String("srt"))) return _with_suffix(path, QStringLiteral(".srt"));
  if (filter.contains(QLatin1String("txt"))) return _with_suffix(path, QStringLiteral(".txt"));
  if (!_path_suffix(path).isEmpty()) return path;
  return _with_suffix(path, QStringLiteral(".md"));
}

void write_export_file(const QString& path, const QString& text) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder)) {
    throw FileWriteError(
        QStringLiteral("Не удалось создать папку %1").arg(QDir::toNativeSeparators(folder)));
  }
  const QString suffix = _path_suffix(path).toLower();
  if (suffix == QLatin1String(".docx")) {
    write_docx_file(path, text);
    return;
  }
  QString content;
  if (suffix == QLatin1String(".txt")) {
    content = markdown_to_readable_text(text);
  } else if (suffix == QLatin1String(".srt")) {
    content = trim_unicode(text) + QLatin1Char('\n');
  } else {
    content = text;
  }
  write_file_atomically(path, to_platform_line_endings(content));
}

void write_docx_file(const QString& path, const QString& text) {
  DocxDocument document;
  _configure_docx_styles(document);

  // Each run of list items is one Word list, numbered from its first item's own number.
  std::optional<int> current_list;
  for (const DocumentBlock& block : document_blocks(text)) {
    if (block.kind == QLatin1String("heading")) {
      current_list.reset();
      const int level = std::clamp(block.level, 1, 3);
      DocxRun& run = document.add_paragraph(QStringLiteral("Heading %1").arg(level)).add_run(block.text);
      run.font.bold = true;
      run.font.size_pt = level == 1 ? 20 : level == 2 ? 15 : 13;
      run.font.color = kHeadingRunColor;
    } else if (block.kind == QLatin1String("bullet")) {
      document.add_paragraph(QStringLiteral("List Bullet")).add_run(block.text);
    } else if (block.kind == QLatin1String("numbered")) {
      const NumberedItem item = _split_numbered(block.text);
      if (!current_list) current_list = document.add_numbered_list(item.number);
      DocxParagraph& paragraph = document.add_paragraph(QStringLiteral("List Number"));
      paragraph.num_id = current_list;
      paragraph.add_run(item.text);
    } else {
      current_list.reset();
      document.add_paragraph().add_run(block.text);
    }
  }
  document.save(path);
}

}  // namespace glasopis

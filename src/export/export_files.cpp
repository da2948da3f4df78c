/*
 * Writes export files in the format the path's suffix names: a Word document built from parsed
 * blocks through DocxDocument, plain text, SubRip, WebVTT, or the text unchanged.
 * normalize_export_path first settles the suffix from the chosen dialog filter. write_export_file
 * then creates the folder, parses blocks only for .docx and .txt, and ends in an atomic write with
 * platform line endings. write_docx_blocks restyles the default template, then walks the blocks in
 * order, keeping one open numbering list per depth. Both SubRip helpers treat a line containing
 * "-->" as a cue's timing line.
 */
#include "export/export_files.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <optional>

#include "core/text.h"
#include "export/docx_writer.h"
#include "export/presentation.h"
#include "platform/files.h"

namespace glasopis {

namespace {

// Heading runs carry this color, bold and their size directly, so a heading set in the "Quote"
// style still looks like a heading.
constexpr DocxRgb kHeadingRunColor{15, 42, 86};

// The last component's part from its last dot, unless that dot opens or ends the component.
QString _path_suffix(const QString& path) {
  // lastIndexOf gives -1 when there is no separator, so start becomes 0.
  qsizetype start = path.lastIndexOf(QLatin1Char('/')) + 1;
#ifdef Q_OS_WIN
  start = std::max(start, path.lastIndexOf(QLatin1Char('\\')) + 1);
#endif
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  // "notes.md" gives ".md"; ".bashrc" (dot at start) and "a." (dot last) give empty; in
  // "dir.v/file" the dot lies before start, so the result is empty.
  if (dot <= start || dot >= path.size() - 1) return QString();
  return path.mid(dot);
}

QString _with_suffix(const QString& path, const QString& suffix) {
  const QString current = _path_suffix(path);
  // Cuts the current suffix by its length and appends the new one: "a/report.txt" or "a/report"
  // with ".docx" both give "a/report.docx".
  return path.left(path.size() - current.size()) + suffix;
}

// Every style named below must exist in the default template, because style() throws DocxError
// otherwise.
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
      {"Normal", 11, std::nullopt, std::nullopt, std::nullopt}, {"Heading 1", 20, DocxRgb{15, 42, 86}, 0, 6},
      {"Heading 2", 15, DocxRgb{20, 58, 111}, 10, 6},           {"Heading 3", 13, DocxRgb{22, 63, 92}, 10, 6},
      {"List Bullet", 11, std::nullopt, std::nullopt, 4},       {"List Number", 11, std::nullopt, std::nullopt, 4},
  };
  for (const Change& change : changes) {
    DocxStyle& style = document.style(QLatin1String(change.style));
    style.font.name = calibri;
    style.font.size_pt = change.size_pt;
    // Only headings carry a color, and only they are made bold; other styles keep the template's
    // weight and color.
    if (change.heading_color) {
      style.font.bold = true;
      style.font.color = change.heading_color;
    }
    // An unset spacing keeps the template's value; Heading 1's zero space before is set on
    // purpose.
    if (change.space_before_pt) style.space_before_pt = change.space_before_pt;
    if (change.space_after_pt) style.space_after_pt = change.space_after_pt;
  }
}

// The text of a tab shown line for line: headings without their "#", bullets with their "- ".
QString _lines_text(const std::vector<DocumentBlock>& blocks) {
  QStringList lines;
  for (const DocumentBlock& block : blocks) {
    lines.append(block.kind == QLatin1String("bullet") ? QStringLiteral("- ") + block.text : block.text);
  }
  // Every line, the last included, ends with a newline; no blocks give an empty string.
  return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

constexpr double kListIndentPt = 36.0;
const QString kMonospace = QStringLiteral("Courier New");

// What Word may open as an external hyperlink: anything a URL parser accepts, but not a bare
// "#anchor", which would point into a document that has no such bookmark.
QString _link_target(const QString& link) {
  if (link.isEmpty() || link.startsWith(QLatin1Char('#'))) return QString();
  const QUrl url(link, QUrl::TolerantMode);
  if (!url.isValid() || url.isEmpty()) return QString();
  // toEncoded percent-encodes everything outside ASCII, so reading it as Latin-1 loses nothing.
  return QString::fromLatin1(url.toEncoded());
}

// A soft line break is a space, as every Markdown reader shows it; a hard one stays a break.
void _add_runs(DocxParagraph& paragraph, const TextSpans& spans, const DocxFont& base) {
  for (const TextSpan& span : spans) {
    // Each span becomes exactly one run copied from base; span flags only add formatting, so a
    // bold base (a table header) stays bold.
    DocxRun run{span.kind == TextSpan::Kind::soft_break ? QStringLiteral(" ") : span.text, base, {}};
    if (span.bold) run.font.bold = true;
    if (span.italic) run.font.italic = true;
    if (span.code) run.font.name = kMonospace;
    // Only text spans can link; soft and hard breaks never carry one.
    if (span.kind == TextSpan::Kind::text) run.link = _link_target(span.link);
    paragraph.runs.push_back(std::move(run));
  }
}

// Column widths from the longest text of each column, squeezed to the page when they do not fit.
std::vector<int> _column_widths(const DocumentBlock& table, std::size_t columns) {
  // Each column is at least 3 characters wide (3*115+230 = 575 twips); a 10-character cell needs
  // 1380. Cell text counts for at most 200 characters.
  constexpr int kTwipsPerCharacter = 115;
  constexpr int kCellPaddingTwips = 230;
  std::vector<int> widths(columns, 3 * kTwipsPerCharacter + kCellPaddingTwips);
  for (const auto& row : table.rows) {
    for (std::size_t c = 0; c < row.size() && c < columns; ++c) {
      const auto characters = static_cast<int>(std::min<qsizetype>(cp_length(spans_text(row[c], false)), 200));
      widths[c] = std::max(widths[c], characters * kTwipsPerCharacter + kCellPaddingTwips);
    }
  }
  long long total = 0;
  for (const int width : widths) total += width;
  const int page = DocxDocument::text_width_twips();
  if (total > page) {
    // A proportional squeeze: with a page of 6000 twips, widths 6000 and 3000 become 4000 and
    // 2000. The 400-twip floor can leave many narrow columns wider than the page.
    for (int& width : widths) width = std::max(400, static_cast<int>(width * page / total));
  }
  return widths;
}

void _add_table(DocxDocument& document, const DocumentBlock& block) {
  // The column count is the larger of the alignment count and the widest row, so short rows are
  // padded with empty cells.
  std::size_t columns = block.align.size();
  for (const auto& row : block.rows) columns = std::max(columns, row.size());
  DocxTable& table = document.add_table();
  table.column_twips = _column_widths(block, columns);
  for (std::size_t r = 0; r < block.rows.size(); ++r) {
    auto& cells = table.rows.emplace_back();
    for (std::size_t c = 0; c < columns; ++c) {
      DocxParagraph& cell = cells.emplace_back();
      cell.space_after_pt = 0.0;
      const CellAlign align = c < block.align.size() ? block.align[c] : CellAlign::none;
      if (align == CellAlign::center) cell.align = QStringLiteral("center");
      if (align == CellAlign::right) cell.align = QStringLiteral("right");
      DocxFont font;
      // The first row is bold, matching header_row, which repeats it on every page.
      if (r == 0) font.bold = true;
      // A padded cell keeps one paragraph with no runs.
      if (c < block.rows[r].size()) _add_runs(cell, block.rows[r][c], font);
    }
  }
}

// SubRip text whose cue texts hold no "-->": a reader takes any line with it for a timing line.
// Subtitles written before the builder replaced it are mended here, line by line.
QString _subrip_safe_text(const QString& srt) {
  // A blank line ends a cue, and the first "-->" line after it is the timing line. In "1",
  // "00:00:01,000 --> 00:00:02,000", "a --> b", only the third line becomes "a → b".
  QStringList lines = QString(srt).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(QLatin1Char('\n'));
  bool in_cue_text = false;
  for (QString& line : lines) {
    if (trim_unicode(line).isEmpty()) {
      in_cue_text = false;
    } else if (in_cue_text) {
      line.replace(QStringLiteral("-->"), QStringLiteral("\u2192"));
    } else if (line.contains(QLatin1String("-->"))) {
      in_cue_text = true;  // the timing line; the cue's text follows
    }
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

// A filter mentioning a suffix wins over the typed one ("a.txt" with an SRT filter gives "a.srt"),
// and the first match in this order is taken. Without a match, a path that has any suffix is kept;
// otherwise ".md" is added.
QString normalize_export_path(const QString& path, const QString& selected_filter) {
  const QString filter = selected_filter.toLower();
  for (const char* suffix : {"docx", "srt", "vtt", "json", "txt"}) {
    if (filter.contains(QLatin1String(suffix))) return _with_suffix(path, QLatin1Char('.') + QLatin1String(suffix));
  }
  if (!_path_suffix(path).isEmpty()) return path;
  return _with_suffix(path, QStringLiteral(".md"));
}

// Lower case with the dot, so ".DOCX" gives ".docx"; empty when there is no suffix.
QString export_suffix(const QString& path) { return _path_suffix(path).toLower(); }

void make_export_folder(const QString& path) {
  const QString folder = QFileInfo(path).absolutePath();
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(folder)) {
    throw FileWriteError(QStringLiteral("Не удалось создать папку %1").arg(QDir::toNativeSeparators(folder)));
  }
}

void write_export_file(const QString& path, const QString& text, TextLayout layout) {
  make_export_folder(path);
  const QString suffix = export_suffix(path);
  // Blocks are parsed only for .docx and .txt: Markdown through document_blocks, other layouts
  // line by line, with markers kept for marked_lines.
  const std::vector<DocumentBlock> blocks =
      suffix != QLatin1String(".docx") && suffix != QLatin1String(".txt") ? std::vector<DocumentBlock>{}
      : layout == TextLayout::markdown                                    ? document_blocks(text)
                                       : line_blocks(text, layout == TextLayout::marked_lines);
  if (suffix == QLatin1String(".docx")) {
    write_docx_blocks(path, blocks);
    return;
  }
  QString content;
  if (suffix == QLatin1String(".txt")) {
    content = layout == TextLayout::markdown ? readable_text(blocks) : _lines_text(blocks);
  } else if (suffix == QLatin1String(".srt")) {
    // SubRip is trimmed and ends in exactly one newline; WebVTT is converted from the raw text.
    content = _subrip_safe_text(trim_unicode(text)) + QLatin1Char('\n');
  } else if (suffix == QLatin1String(".vtt")) {
    content = subrip_to_webvtt(text);
  } else {
    // .md, .json and any other suffix get the text as given.
    content = text;
  }
  // Every conversion above works on "\n", so platform line endings are applied only here.
  write_file_atomically(path, to_platform_line_endings(content));
}

void write_docx_file(const QString& path, const QString& text) { write_docx_blocks(path, document_blocks(text)); }

void write_docx_blocks(const QString& path, const std::vector<DocumentBlock>& blocks) {
  DocxDocument document;
  _configure_docx_styles(document);

  // A run of list items at one depth is one Word list, numbered from its first item's own
  // number; a heading or a paragraph outside the list ends it, a bullet between items does not.
  std::vector<std::optional<int>> lists;
  for (const DocumentBlock& block : blocks) {
    // Headings sit at depth 0; negative levels count as 0. style_level clamps, so depth 0 uses
    // "List Bullet" and depth 5 uses "List Bullet 3".
    const int depth = block.kind == QLatin1String("heading") ? 0 : std::max(block.level, 0);
    const int style_level = std::clamp(depth, 1, 3);
    const QString level_suffix = style_level > 1 ? QStringLiteral(" %1").arg(style_level) : QString();
    // Shrinking drops the lists deeper than this block and so ends them. A bullet at depth 2
    // between numbered items at depth 1 keeps the outer list, and a depth-0 block clears every
    // list. Tables pass through here too, at their own level.
    lists.resize(static_cast<std::size_t>(depth));
    DocxFont font;
    DocxParagraph* paragraph = nullptr;
    if (block.kind == QLatin1String("table")) {
      _add_table(document, block);
      continue;
    }
    if (block.kind == QLatin1String("heading")) {
      const int level = std::clamp(block.level, 1, 3);
      paragraph =
          &document.add_paragraph(block.quote > 0 ? QStringLiteral("Quote") : QStringLiteral("Heading %1").arg(level));
      font.bold = true;
      font.size_pt = level == 1 ? 20 : level == 2 ? 15 : 13;
      font.color = kHeadingRunColor;
    } else if (block.kind == QLatin1String("bullet")) {
      paragraph = &document.add_paragraph(QStringLiteral("List Bullet") + level_suffix);
    } else if (block.kind == QLatin1String("numbered")) {
      std::optional<int>& list = lists.back();
      // The first numbered item at this depth opens the list, numbered from its own number; later
      // items share its num_id.
      if (!list) list = document.add_numbered_list(block.number, style_level);
      paragraph = &document.add_paragraph(QStringLiteral("List Number") + level_suffix);
      paragraph->num_id = list;
    } else if (block.kind == QLatin1String("task")) {
      paragraph = &document.add_paragraph(QStringLiteral("List Paragraph"));
      // Task items use no list numbering; they are indented 36 pt per depth (72 pt at depth 2),
      // with the marker as a plain first run.
      paragraph->indent_pt = kListIndentPt * depth;
      paragraph->add_run(block.marker + QLatin1Char(' '));
    } else {
      paragraph = &document.add_paragraph(block.quote > 0 ? QStringLiteral("Quote") : QString());
      // A paragraph nested under a list item keeps that item's indent.
      if (depth > 0) paragraph->indent_pt = kListIndentPt * depth;
      if (block.kind == QLatin1String("rule")) {
        paragraph->rule_below = true;
        // A rule gets no runs, only the line below, so _add_runs is skipped.
        continue;
      }
    }
    _add_runs(*paragraph, block.spans, font);
  }
  document.save(path);
}

QString subrip_to_webvtt(const QString& srt) {
  // Turns SubRip's comma before the milliseconds into a dot: "00:01:02,345" becomes
  // "00:01:02.345". Only the timing line is rewritten.
  static const QRegularExpression time(QStringLiteral("(\\d+:\\d\\d:\\d\\d),(\\d\\d\\d)"));
  QString text = srt;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QStringList cues;
  // Lone carriage returns count as line breaks, and cues split on blank lines, whitespace-only
  // ones included.
  for (const QString& block : text.split(QRegularExpression(QStringLiteral("\n[ \t]*\n")), Qt::SkipEmptyParts)) {
    const QStringList lines = trim_unicode(block).split(QLatin1Char('\n'));
    const auto timing_line = std::find_if(lines.begin(), lines.end(),
                                          [](const QString& line) { return line.contains(QLatin1String("-->")); });
    // A block without a timing line is dropped.
    if (timing_line == lines.end()) continue;
    const qsizetype timing = timing_line - lines.begin();
    // Lines before the timing line, such as the cue number, stay as the cue's identifier.
    QStringList cue = lines.mid(0, timing);
    cue.append(QString(lines[timing]).replace(time, QStringLiteral("\\1.\\2")));
    for (QString line : lines.mid(timing + 1)) {
      // The cue text is markup in WebVTT: these three would start a tag or an escape.
      line.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
          .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
          .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
      cue.append(line);
    }
    cues.append(cue.join(QLatin1Char('\n')));
  }
  // Without cues the file is only the header line.
  if (cues.isEmpty()) return QStringLiteral("WEBVTT\n");
  return QStringLiteral("WEBVTT\n\n") + cues.join(QStringLiteral("\n\n")) + QLatin1Char('\n');
}

}  // namespace glasopis

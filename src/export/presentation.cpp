#include "export/presentation.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

#include "core/text.h"

namespace glasopis {

namespace {

// The program's white-space set spelled out: PCRE's own \s differs from it (U+001C..U+001F).
#define GLASOPIS_WS \
  "[\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{1F} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
#define GLASOPIS_NON_WS \
  "[^\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{1F} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

// Unicode properties make \d mean every decimal digit, not only ASCII ones.
QRegularExpression _pattern(const QString& source) {
  return QRegularExpression(source, QRegularExpression::UseUnicodePropertiesOption |
                                        QRegularExpression::DotMatchesEverythingOption);
}

const QRegularExpression& _atx_heading() {
  static const QRegularExpression re = _pattern(QStringLiteral("^(#{1,6})" GLASOPIS_WS "+(.+)$"));
  return re;
}
const QRegularExpression& _bullet_item() {
  static const QRegularExpression re = _pattern(QStringLiteral("^[-*]" GLASOPIS_WS "+(.+)$"));
  return re;
}
const QRegularExpression& _numbered_item() {
  static const QRegularExpression re = _pattern(QStringLiteral("^(\\d+[.)])" GLASOPIS_WS "+(.+)$"));
  return re;
}
const QRegularExpression& _numbered_start() {
  static const QRegularExpression re =
      _pattern(QStringLiteral("^\\d+[.)]" GLASOPIS_WS "+" GLASOPIS_NON_WS));
  return re;
}
#undef GLASOPIS_WS
#undef GLASOPIS_NON_WS

QString _strip_inline_markdown(const QString& text) {
  static const QRegularExpression bold_asterisks = _pattern(QStringLiteral("\\*\\*(.*?)\\*\\*"));
  static const QRegularExpression bold_underscores = _pattern(QStringLiteral("__(.*?)__"));
  static const QRegularExpression inline_code = _pattern(QStringLiteral("`([^`]+)`"));
  static const QRegularExpression link = _pattern(QStringLiteral("\\[([^\\]]+)\\]\\([^)]+\\)"));
  QString result = text;
  // Most lines carry no markup at all; skip the regex passes for them.
  if (result.contains(QLatin1String("**"))) result.replace(bold_asterisks, QStringLiteral("\\1"));
  if (result.contains(QLatin1String("__"))) result.replace(bold_underscores, QStringLiteral("\\1"));
  if (result.contains(QLatin1Char('`'))) result.replace(inline_code, QStringLiteral("\\1"));
  if (result.contains(QLatin1String("]("))) result.replace(link, QStringLiteral("\\1"));
  return trim_unicode(result);
}

bool _is_line_break(char16_t c) {
  switch (c) {
    case u'\n': case u'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: case 0x85:
    case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Splits at every line break (CR LF counts once); a break at the very end adds no empty line.
QStringList _split_lines(const QString& text) {
  QStringList lines;
  const qsizetype n = text.size();
  qsizetype start = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = text.at(i).unicode();
    if (!_is_line_break(c)) continue;
    lines.append(text.mid(start, i - start));
    if (c == u'\r' && i + 1 < n && text.at(i + 1).unicode() == u'\n') ++i;
    start = i + 1;
  }
  if (start < n) lines.append(text.mid(start));
  return lines;
}

qsizetype _word_count(const QString& text) {
  qsizetype words = 0;
  bool in_word = false;
  for (const QChar c : text) {
    // Surrogate halves are never white space, so UTF-16 units are enough here.
    const bool space = !c.isSurrogate() && is_unicode_space(c.unicode());
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool _looks_like_plain_heading(const QString& text) {
  if (cp_length(text) > 110) return false;
  if (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char('!')) ||
      text.endsWith(QLatin1Char('?')) || text.endsWith(QChar(0x2026))) {
    return false;
  }
  if (_numbered_start().match(text).hasMatch()) return true;
  return _word_count(text) <= 7 && !text.contains(QLatin1Char(':'));
}

DocumentBlock _line_to_block(const QString& line) {
  if (const auto m = _bullet_item().match(line); m.hasMatch()) {
    return {QStringLiteral("bullet"), _strip_inline_markdown(m.captured(1)), 0};
  }
  if (const auto m = _numbered_item().match(line); m.hasMatch()) {
    return {QStringLiteral("numbered"),
            m.captured(1) + QLatin1Char(' ') + _strip_inline_markdown(m.captured(2)), 0};
  }
  return {QStringLiteral("paragraph"), _strip_inline_markdown(line), 0};
}

bool _next_is_blank(const QStringList& trimmed_lines, qsizetype index) {
  return index + 1 >= trimmed_lines.size() || trimmed_lines.at(index + 1).isEmpty();
}

void _append_blank(QStringList& lines) {
  if (!lines.isEmpty() && !lines.constLast().isEmpty()) lines.append(QString());
}

bool _is_list_item(const DocumentBlock& block) {
  return block.kind == QLatin1String("bullet") || block.kind == QLatin1String("numbered");
}

}  // namespace

std::vector<DocumentBlock> document_blocks(const QString& text) {
  QStringList lines = _split_lines(text);
  for (QString& line : lines) line = trim_unicode(line);

  std::vector<DocumentBlock> blocks;
  bool first_content = true;
  bool previous_blank = true;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines.at(i);
    if (line.isEmpty()) {
      previous_blank = true;
      continue;
    }
    const bool next_blank = _next_is_blank(lines, i);
    if (const auto m = _atx_heading().match(line); m.hasMatch()) {
      const int level = static_cast<int>(std::min<qsizetype>(m.capturedLength(1), 3));
      blocks.push_back({QStringLiteral("heading"), _strip_inline_markdown(m.captured(2)), level});
    } else if (first_content) {
      blocks.push_back({QStringLiteral("heading"), _strip_inline_markdown(line), 1});
    } else if (previous_blank && next_blank) {
      const QString stripped = _strip_inline_markdown(line);
      blocks.push_back(_looks_like_plain_heading(stripped)
                           ? DocumentBlock{QStringLiteral("heading"), stripped, 2}
                           : _line_to_block(line));
    } else {
      blocks.push_back(_line_to_block(line));
    }
    first_content = false;
    previous_blank = false;
  }
  return blocks;
}

QString markdown_to_readable_text(const QString& text) {
  const std::vector<DocumentBlock> blocks = document_blocks(text);
  QStringList lines;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const DocumentBlock& block = blocks[i];
    if (_is_list_item(block)) {
      if (i == 0 || !_is_list_item(blocks[i - 1])) _append_blank(lines);
      lines.append(block.kind == QLatin1String("bullet") ? QStringLiteral("- ") + block.text
                                                         : block.text);
    } else {
      _append_blank(lines);
      lines.append(block.text);
      _append_blank(lines);
    }
  }
  while (!lines.isEmpty() && lines.constLast().isEmpty()) lines.removeLast();
  if (lines.isEmpty()) return QString();
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace glasopis

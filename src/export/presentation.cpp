#include "export/presentation.h"

#include <md4c.h>

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

#include "core/text.h"

namespace glasopis {

namespace {

bool _is_line_break(char16_t c) {
  switch (c) {
    case u'\n':
    case u'\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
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
  // Unicode properties make \d mean every decimal digit, not only ASCII ones.
  static const QRegularExpression numbered_start(
      QStringLiteral("^\\d+[.)][\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{1F} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
                     "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]+\\S"),
      QRegularExpression::UseUnicodePropertiesOption);
  if (cp_length(text) > 110) return false;
  if (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char('!')) || text.endsWith(QLatin1Char('?')) ||
      text.endsWith(QChar(0x2026))) {
    return false;
  }
  if (numbered_start.match(text).hasMatch()) return true;
  return _word_count(text) <= 7 && !text.contains(QLatin1Char(':'));
}

bool _is_break(const TextSpan& span) { return span.kind != TextSpan::Kind::text; }

bool _same_format(const TextSpan& a, const TextSpan& b) {
  return a.bold == b.bold && a.italic == b.italic && a.code == b.code && a.link == b.link;
}

// Neighbouring pieces in one format joined, white space trimmed at the block's ends and around
// its line breaks (as each source line was trimmed before), empty lines dropped.
TextSpans _normalized(const TextSpans& spans) {
  TextSpans merged;
  for (const TextSpan& span : spans) {
    if (!_is_break(span) && !merged.empty() && !_is_break(merged.back()) && _same_format(merged.back(), span)) {
      merged.back().text += span.text;
    } else {
      merged.push_back(span);
    }
  }
  // Trim the text pieces next to a line edge; a piece trimmed to nothing lets its neighbour be trimmed too.
  const auto trim_edges = [](TextSpans& pieces, bool from_left) {
    bool at_edge = true;
    const auto visit = [&](TextSpan& span) {
      if (_is_break(span)) {
        at_edge = true;
      } else if (at_edge) {
        span.text = from_left ? trim_unicode_left(span.text) : trim_unicode_right(span.text);
        at_edge = span.text.isEmpty();
      }
    };
    if (from_left)
      std::for_each(pieces.begin(), pieces.end(), visit);
    else
      std::for_each(pieces.rbegin(), pieces.rend(), visit);
  };
  trim_edges(merged, true);
  trim_edges(merged, false);

  TextSpans result;
  for (TextSpan& span : merged) {
    if (!_is_break(span)) {
      if (!span.text.isEmpty()) result.push_back(std::move(span));
      continue;
    }
    if (result.empty()) continue;
    if (_is_break(result.back())) {
      if (span.kind == TextSpan::Kind::hard_break) result.back().kind = span.kind;
      continue;
    }
    result.push_back(std::move(span));
  }
  while (!result.empty() && _is_break(result.back())) result.pop_back();
  return result;
}

QString _plain(const TextSpans& spans) { return spans_text(spans, false); }

// Where a block came from in the source, for the heading rules.
struct SourceLines {
  int first = -1;
  int last = -1;
  bool eligible = false;  // a paragraph or list item at the top, outside quotes and tables
  QString prefix;         // a list item's marker and a space, as the heading keeps it
};

struct Reader {
  QByteArray utf8;
  std::vector<int> line_starts;  // byte offset of each line's start

  std::vector<DocumentBlock> blocks;
  std::vector<SourceLines> sources;

  struct List {
    bool ordered = false;
    int start = 1;
    char delimiter = '.';
    char mark = '-';
    int count = 0;
  };
  struct Item {
    bool task = false;
    bool checked = false;
    bool started = false;  // its first block is made
  };
  std::vector<List> lists;
  std::vector<Item> items;
  int quote = 0;

  bool in_leaf = false;
  DocumentBlock leaf;
  SourceLines leaf_source;
  QString code_text;

  bool in_table = false;
  bool in_cell = false;
  DocumentBlock table;
  TextSpans cell;

  int emphasis = 0;
  int strong = 0;
  int code = 0;
  std::vector<QString> links;

  int line_of(const char* pointer) const {
    const auto offset = static_cast<int>(pointer - utf8.constData());
    return static_cast<int>(std::upper_bound(line_starts.begin(), line_starts.end(), offset) - line_starts.begin()) - 1;
  }

  bool in_source(const char* pointer) const {
    return pointer >= utf8.constData() && pointer < utf8.constData() + utf8.size();
  }

  void open_leaf(const QString& kind) {
    close_leaf();
    in_leaf = true;
    leaf = DocumentBlock{};
    leaf.kind = kind;
    leaf.quote = quote;
    leaf.level = static_cast<int>(items.size());
    leaf_source = SourceLines{};
    code_text.clear();
    if (items.empty() || items.back().started) {
      leaf_source.eligible = kind == QLatin1String("paragraph") && quote == 0 && items.empty();
      return;
    }
    items.back().started = true;
    if (kind != QLatin1String("paragraph")) return;
    const List& list = lists.back();
    const Item& item = items.back();
    if (item.task) {
      leaf.kind = QStringLiteral("task");
      leaf.checked = item.checked;
      leaf.marker = item.checked ? QStringLiteral("☑") : QStringLiteral("☐");
    } else if (list.ordered) {
      leaf.kind = QStringLiteral("numbered");
      leaf.number = list.start + list.count - 1;
      leaf.marker = QString::number(leaf.number) + QLatin1Char(list.delimiter);
    } else {
      leaf.kind = QStringLiteral("bullet");
      leaf.marker = QStringLiteral("-");
    }
    leaf_source.eligible = quote == 0 && items.size() == 1 && !item.task;
    leaf_source.prefix = (list.ordered ? leaf.marker : QString(QLatin1Char(list.mark))) + QLatin1Char(' ');
  }

  void close_leaf() {
    if (!in_leaf) return;
    in_leaf = false;
    if (leaf.kind == QLatin1String("code")) {
      QString body = code_text;
      while (body.endsWith(QLatin1Char('\n'))) body.chop(1);
      if (trim_unicode(body).isEmpty()) return;
      const QStringList lines = body.split(QLatin1Char('\n'));
      for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) leaf.spans.push_back({TextSpan::Kind::hard_break, QStringLiteral("\n")});
        if (!lines[i].isEmpty()) leaf.spans.push_back({TextSpan::Kind::text, lines[i], false, true});
      }
      leaf.text = body;
    } else {
      leaf.spans = _normalized(leaf.spans);
      leaf.text = _plain(leaf.spans);
      if (leaf.text.isEmpty()) return;
    }
    if (leaf.kind == QLatin1String("numbered")) _take_source_number();
    blocks.push_back(std::move(leaf));
    sources.push_back(leaf_source);
  }

  // Markdown counts the items of a list from its first number, but the text shows each item
  // with the number its author wrote ("1." three times stays so), as it always has.
  void _take_source_number() {
    static const QRegularExpression marker(QStringLiteral("^[ \\t]*(?:>[ \\t]?)*[ \\t]*(\\d{1,9})([.)])"));
    if (leaf_source.first < 0) return;
    const int begin = line_starts[static_cast<std::size_t>(leaf_source.first)];
    const int end = static_cast<std::size_t>(leaf_source.first) + 1 < line_starts.size()
                        ? line_starts[static_cast<std::size_t>(leaf_source.first) + 1]
                        : static_cast<int>(utf8.size());
    const QRegularExpressionMatch m = marker.match(QString::fromUtf8(utf8.constData() + begin, end - begin));
    if (!m.hasMatch()) return;
    leaf.number = static_cast<int>(std::min(m.captured(1).toLongLong(), 32767LL));
    leaf.marker = QString::number(leaf.number) + m.captured(2);
    if (!leaf_source.prefix.isEmpty()) leaf_source.prefix = leaf.marker + QLatin1Char(' ');
  }

  void add_text(TextSpan span, const char* source, unsigned size) {
    if (in_cell) {
      cell.push_back(std::move(span));
      return;
    }
    if (!in_leaf) open_leaf(QStringLiteral("paragraph"));
    if (source && size > 0 && in_source(source)) {
      const int first = line_of(source);
      const int last = line_of(source + size - 1);
      if (leaf_source.first < 0) leaf_source.first = first;
      leaf_source.last = std::max(leaf_source.last, last);
    }
    if (leaf.kind == QLatin1String("code")) {
      code_text += span.text;
    } else {
      leaf.spans.push_back(std::move(span));
    }
  }
};

QString _attribute(const MD_ATTRIBUTE& attribute) {
  return QString::fromUtf8(attribute.text, static_cast<qsizetype>(attribute.size));
}

int _enter_block(MD_BLOCKTYPE type, void* detail, void* userdata) {
  Reader& r = *static_cast<Reader*>(userdata);
  switch (type) {
    case MD_BLOCK_QUOTE:
      r.close_leaf();
      ++r.quote;
      break;
    case MD_BLOCK_UL: {
      r.close_leaf();
      Reader::List list;
      list.mark = static_cast<const MD_BLOCK_UL_DETAIL*>(detail)->mark;
      r.lists.push_back(list);
      break;
    }
    case MD_BLOCK_OL: {
      r.close_leaf();
      const auto* ol = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
      Reader::List list;
      list.ordered = true;
      // Word will not number a list from beyond this.
      list.start = static_cast<int>(std::min<unsigned>(ol->start, 32767));
      list.delimiter = ol->mark_delimiter;
      r.lists.push_back(list);
      break;
    }
    case MD_BLOCK_LI: {
      r.close_leaf();
      const auto* li = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
      if (!r.lists.empty()) ++r.lists.back().count;
      r.items.push_back({li->is_task != 0, li->is_task != 0 && li->task_mark != ' ', false});
      break;
    }
    case MD_BLOCK_HR: {
      r.close_leaf();
      DocumentBlock rule;
      rule.kind = QStringLiteral("rule");
      rule.text = QStringLiteral("---");
      rule.spans.push_back({TextSpan::Kind::text, rule.text});
      rule.quote = r.quote;
      rule.level = static_cast<int>(r.items.size());
      r.blocks.push_back(rule);
      r.sources.push_back({});
      break;
    }
    case MD_BLOCK_H:
      r.open_leaf(QStringLiteral("heading"));
      r.leaf.level = static_cast<int>(std::min<unsigned>(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level, 3));
      break;
    case MD_BLOCK_CODE:
      r.open_leaf(QStringLiteral("code"));
      break;
    case MD_BLOCK_P:
    case MD_BLOCK_HTML:
      r.open_leaf(QStringLiteral("paragraph"));
      break;
    case MD_BLOCK_TABLE:
      r.close_leaf();
      r.in_table = true;
      r.table = DocumentBlock{};
      r.table.kind = QStringLiteral("table");
      r.table.quote = r.quote;
      r.table.level = static_cast<int>(r.items.size());
      break;
    case MD_BLOCK_TR:
      r.table.rows.emplace_back();
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD: {
      r.in_cell = true;
      r.cell.clear();
      if (r.table.rows.size() == 1) {
        switch (static_cast<const MD_BLOCK_TD_DETAIL*>(detail)->align) {
          case MD_ALIGN_LEFT:
            r.table.align.push_back(CellAlign::left);
            break;
          case MD_ALIGN_CENTER:
            r.table.align.push_back(CellAlign::center);
            break;
          case MD_ALIGN_RIGHT:
            r.table.align.push_back(CellAlign::right);
            break;
          default:
            r.table.align.push_back(CellAlign::none);
        }
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

int _leave_block(MD_BLOCKTYPE type, void*, void* userdata) {
  Reader& r = *static_cast<Reader*>(userdata);
  switch (type) {
    case MD_BLOCK_QUOTE:
      r.close_leaf();
      --r.quote;
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      r.close_leaf();
      if (!r.lists.empty()) r.lists.pop_back();
      break;
    case MD_BLOCK_LI:
      r.close_leaf();
      if (!r.items.empty()) r.items.pop_back();
      break;
    case MD_BLOCK_H:
    case MD_BLOCK_CODE:
    case MD_BLOCK_P:
    case MD_BLOCK_HTML:
      r.close_leaf();
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      r.in_cell = false;
      if (!r.table.rows.empty()) r.table.rows.back().push_back(_normalized(r.cell));
      break;
    case MD_BLOCK_TABLE:
      r.in_table = false;
      r.blocks.push_back(std::move(r.table));
      r.sources.push_back({});
      break;
    default:
      break;
  }
  return 0;
}

int _enter_span(MD_SPANTYPE type, void* detail, void* userdata) {
  Reader& r = *static_cast<Reader*>(userdata);
  switch (type) {
    case MD_SPAN_EM:
      ++r.emphasis;
      break;
    case MD_SPAN_STRONG:
      ++r.strong;
      break;
    case MD_SPAN_CODE:
      ++r.code;
      break;
    case MD_SPAN_A:
      r.links.push_back(_attribute(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href));
      break;
    case MD_SPAN_IMG:
      r.links.push_back(_attribute(static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->src));
      break;
    default:
      break;
  }
  return 0;
}

int _leave_span(MD_SPANTYPE type, void*, void* userdata) {
  Reader& r = *static_cast<Reader*>(userdata);
  switch (type) {
    case MD_SPAN_EM:
      --r.emphasis;
      break;
    case MD_SPAN_STRONG:
      --r.strong;
      break;
    case MD_SPAN_CODE:
      --r.code;
      break;
    case MD_SPAN_A:
    case MD_SPAN_IMG:
      if (!r.links.empty()) r.links.pop_back();
      break;
    default:
      break;
  }
  return 0;
}

int _text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* userdata) {
  Reader& r = *static_cast<Reader*>(userdata);
  TextSpan span;
  span.bold = r.strong > 0;
  span.italic = r.emphasis > 0;
  span.code = r.code > 0;
  if (!r.links.empty()) span.link = r.links.back();
  switch (type) {
    case MD_TEXT_SOFTBR:
    case MD_TEXT_BR:
      span.kind = type == MD_TEXT_BR ? TextSpan::Kind::hard_break : TextSpan::Kind::soft_break;
      span.text = QStringLiteral("\n");
      // A code block's lines end in their own "\n" text; only inline breaks come here.
      r.add_text(std::move(span), nullptr, 0);
      return 0;
    case MD_TEXT_NULLCHAR:
      span.text = QString(QChar(0xFFFD));
      r.add_text(std::move(span), nullptr, 0);
      return 0;
    default:
      // Entities stay as written: the answers come from language models, not from HTML pages.
      span.text = QString::fromUtf8(text, static_cast<qsizetype>(size));
      r.add_text(std::move(span), text, size);
      return 0;
  }
}

// A block that becomes a heading: the source list marker, when there is one, goes in front.
DocumentBlock _heading(const SourceLines& source, const TextSpans& spans, int level) {
  DocumentBlock heading;
  heading.kind = QStringLiteral("heading");
  heading.level = level;
  if (!source.prefix.isEmpty()) heading.spans.push_back({TextSpan::Kind::text, source.prefix});
  heading.spans.insert(heading.spans.end(), spans.begin(), spans.end());
  heading.spans = _normalized(heading.spans);
  heading.text = _plain(heading.spans);
  return heading;
}

// The first line of the text is the document's title, and a short line standing alone between
// empty lines is a section title: AI answers often write them without Markdown's "#".
void _apply_heading_rules(std::vector<DocumentBlock>& blocks, std::vector<SourceLines>& sources,
                          const QStringList& lines) {
  int first_line = 0;
  while (first_line < lines.size() && trim_unicode(lines[first_line]).isEmpty()) ++first_line;
  const auto blank = [&](int line) { return line < 0 || line >= lines.size() || trim_unicode(lines[line]).isEmpty(); };

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const SourceLines& source = sources[i];
    if (!source.eligible || source.first < 0) continue;
    if (source.first == first_line) {
      const auto line_end = std::find_if(blocks[i].spans.begin(), blocks[i].spans.end(), _is_break);
      const TextSpans title(blocks[i].spans.begin(), line_end);
      TextSpans rest(line_end, blocks[i].spans.end());
      DocumentBlock heading = _heading(source, title, 1);
      rest = _normalized(rest);
      if (rest.empty()) {
        blocks[i] = std::move(heading);
      } else {
        DocumentBlock& paragraph = blocks[i];
        paragraph = DocumentBlock{};
        paragraph.kind = QStringLiteral("paragraph");
        paragraph.spans = std::move(rest);
        paragraph.text = _plain(paragraph.spans);
        blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(i), std::move(heading));
        sources.insert(sources.begin() + static_cast<std::ptrdiff_t>(i), SourceLines{});
        ++i;
      }
      continue;
    }
    if (source.first != source.last || !blank(source.first - 1) || !blank(source.last + 1)) continue;
    if (_looks_like_plain_heading(source.prefix + blocks[i].text)) {
      blocks[i] = _heading(source, blocks[i].spans, 2);
    }
  }
}

bool _is_list_item(const DocumentBlock& block) {
  return block.kind == QLatin1String("bullet") || block.kind == QLatin1String("numbered") ||
         block.kind == QLatin1String("task");
}

// A heading's level is its rank; for every other block it is the depth of the list item it is in.
int _list_depth(const DocumentBlock& block) {
  return block.kind == QLatin1String("heading") ? 0 : std::max(block.level, 0);
}

bool _in_list_run(const DocumentBlock& block) { return _is_list_item(block) || _list_depth(block) > 0; }

void _append_blank(QStringList& lines) {
  if (!lines.isEmpty() && !lines.constLast().isEmpty()) lines.append(QString());
}

QString _aligned(const QString& text, qsizetype width, CellAlign align) {
  const qsizetype pad = std::max<qsizetype>(0, width - cp_length(text));
  switch (align) {
    case CellAlign::right:
      return QString(pad, QLatin1Char(' ')) + text;
    case CellAlign::center:
      return QString(pad / 2, QLatin1Char(' ')) + text + QString(pad - pad / 2, QLatin1Char(' '));
    default:
      return text + QString(pad, QLatin1Char(' '));
  }
}

// Columns padded to their widest cell and parted by " | ", the header ruled off with dashes.
QStringList _table_lines(const DocumentBlock& table) {
  std::vector<std::vector<QString>> cells;
  std::size_t columns = table.align.size();
  for (const auto& row : table.rows) {
    std::vector<QString>& texts = cells.emplace_back();
    for (const TextSpans& cell : row)
      texts.push_back(spans_text(cell, true).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    columns = std::max(columns, texts.size());
  }
  std::vector<qsizetype> widths(columns, 3);
  for (auto& row : cells) {
    row.resize(columns);
    for (std::size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], cp_length(row[c]));
  }
  const auto align_of = [&](std::size_t c) { return c < table.align.size() ? table.align[c] : CellAlign::none; };
  QStringList lines;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    QStringList parts;
    for (std::size_t c = 0; c < columns; ++c) parts.append(_aligned(cells[r][c], widths[c], align_of(c)));
    lines.append(trim_unicode_right(parts.join(QStringLiteral(" | "))));
    if (r == 0) {
      QStringList rule;
      for (const qsizetype width : widths) rule.append(QString(width, QLatin1Char('-')));
      lines.append(rule.join(QStringLiteral("-+-")));
    }
  }
  return lines;
}

}  // namespace

QString spans_text(const TextSpans& spans, bool with_addresses) {
  QString text;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const TextSpan& span = spans[i];
    text += span.text;
    if (!with_addresses || span.link.isEmpty()) continue;
    // The address follows the whole link, which may take several pieces of text.
    const bool link_ends = i + 1 == spans.size() || spans[i + 1].link != span.link;
    if (!link_ends) continue;
    QString shown;
    for (std::size_t j = i + 1; j-- > 0 && spans[j].link == span.link && !_is_break(spans[j]);)
      shown.prepend(spans[j].text);
    if (shown == span.link || QStringLiteral("mailto:") + shown == span.link) continue;
    text += QStringLiteral(" (") + span.link + QLatin1Char(')');
  }
  return text;
}

std::vector<DocumentBlock> document_blocks(const QString& text) {
  const QStringList lines = _split_lines(text);
  Reader reader;
  for (const QString& line : lines) {
    reader.line_starts.push_back(static_cast<int>(reader.utf8.size()));
    // A lone surrogate half is no character at all; UTF-8 would turn it into "?".
    QString clean;
    clean.reserve(line.size());
    for (qsizetype i = 0; i < line.size(); ++i) {
      const QChar c = line.at(i);
      if (c.isHighSurrogate() && i + 1 < line.size() && line.at(i + 1).isLowSurrogate()) {
        clean += c;
        clean += line.at(++i);
      } else if (!c.isSurrogate()) {
        clean += c;
      }
    }
    reader.utf8 += clean.toUtf8();
    reader.utf8 += '\n';
  }
  MD_PARSER parser{};
  // Indented code is left out: in AI answers an indented line continues a list item far more
  // often than it starts a program listing, and fenced code still works.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_TASKLISTS | MD_FLAG_NOHTML | MD_FLAG_NOINDENTEDCODEBLOCKS;
  parser.enter_block = _enter_block;
  parser.leave_block = _leave_block;
  parser.enter_span = _enter_span;
  parser.leave_span = _leave_span;
  parser.text = _text;
  if (md_parse(reader.utf8.constData(), static_cast<MD_SIZE>(reader.utf8.size()), &parser, &reader) != 0) {
    // md4c fails only when memory runs out; the text then reads as plain paragraphs.
    return line_blocks(text, false);
  }
  reader.close_leaf();
  _apply_heading_rules(reader.blocks, reader.sources, lines);
  return std::move(reader.blocks);
}

std::vector<DocumentBlock> line_blocks(const QString& text, bool marked) {
  std::vector<DocumentBlock> blocks;
  for (const QString& raw : _split_lines(text)) {
    const QString line = trim_unicode(raw);
    DocumentBlock block;
    block.kind = QStringLiteral("paragraph");
    block.text = line;
    if (marked && line.startsWith(QLatin1String("# "))) {
      block.kind = QStringLiteral("heading");
      block.level = 1;
      block.text = trim_unicode(line.mid(2));
    } else if (marked && line.startsWith(QLatin1String("- "))) {
      block.kind = QStringLiteral("bullet");
      block.level = 1;
      block.marker = QStringLiteral("-");
      block.text = trim_unicode(line.mid(2));
    }
    if (!block.text.isEmpty()) block.spans.push_back({TextSpan::Kind::text, block.text});
    // Empty lines part the cues of subtitles; only those at either end go.
    if (block.text.isEmpty() && (blocks.empty() || block.kind != QLatin1String("paragraph"))) continue;
    blocks.push_back(std::move(block));
  }
  while (!blocks.empty() && blocks.back().text.isEmpty()) blocks.pop_back();
  return blocks;
}

QString readable_text(const std::vector<DocumentBlock>& blocks) {
  QStringList lines;
  // The column where the text of the latest item at each depth begins, for nested items.
  std::vector<qsizetype> columns{0};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const DocumentBlock& block = blocks[i];
    const QString quote_indent(4 * block.quote, QLatin1Char(' '));
    const auto depth = static_cast<std::size_t>(_list_depth(block));
    qsizetype indent = 0;
    QString marker;
    if (_is_list_item(block) && depth > 0) {
      while (columns.size() < depth) columns.push_back(columns.back());
      indent = columns[depth - 1];
      marker = block.kind == QLatin1String("bullet") ? QStringLiteral("-") : block.marker;
      columns.resize(depth);
      columns.push_back(indent + cp_length(marker) + 1);
    } else if (depth > 0) {
      while (columns.size() <= depth) columns.push_back(columns.back());
      indent = columns[depth];
    } else {
      columns.assign(1, 0);
    }

    const bool in_run = _in_list_run(block);
    const bool continues_run = in_run && i > 0 && _in_list_run(blocks[i - 1]) && blocks[i - 1].quote == block.quote;
    if (!continues_run) _append_blank(lines);

    const QString lead = quote_indent + QString(indent, QLatin1Char(' '));
    if (block.kind == QLatin1String("table")) {
      for (const QString& line : _table_lines(block)) lines.append(lead + line);
    } else if (block.kind == QLatin1String("code")) {
      for (const QString& line : block.text.split(QLatin1Char('\n'))) {
        lines.append(line.isEmpty() ? QString() : lead + QStringLiteral("    ") + line);
      }
    } else {
      const QStringList text_lines = spans_text(block.spans, true).split(QLatin1Char('\n'));
      const QString hanging(marker.isEmpty() ? 0 : cp_length(marker) + 1, QLatin1Char(' '));
      for (qsizetype l = 0; l < text_lines.size(); ++l) {
        const QString head = l == 0 ? (marker.isEmpty() ? QString() : marker + QLatin1Char(' ')) : hanging;
        lines.append(lead + head + text_lines[l]);
      }
    }
    if (!in_run) _append_blank(lines);
  }
  while (!lines.isEmpty() && lines.constLast().isEmpty()) lines.removeLast();
  if (lines.isEmpty()) return QString();
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString markdown_to_readable_text(const QString& text) { return readable_text(document_blocks(text)); }

}  // namespace glasopis

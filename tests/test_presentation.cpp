/*
 * Tests how Markdown text is turned into presentation blocks, span runs and readable plain text,
 * covering document_blocks, line_blocks, spans_text and markdown_to_readable_text. Block rules are
 * checked through View, which keeps only the block fields, so one table of named cases can compare
 * whole documents with a single EXPECT_EQ. PrintTo makes failures print readable views. Span,
 * table and CR/LF behaviour get their own tests, because View leaves out spans, rows and
 * alignment.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "export/presentation.h"

using namespace glasopis;

namespace {

// Decodes the UTF-8 literals used throughout, so Cyrillic, emoji and the special separator
// characters reach the code as real code points.
QString u8(const char* text) { return QString::fromUtf8(text); }

// What the block rules decide, without the spans: kind, plain text, level, quote depth, marker.
struct View {
  QString kind;
  QString text;
  int level = 0;
  int quote = 0;
  QString marker;

  // Memberwise equality over all five fields lets EXPECT_EQ compare whole vectors of views.
  bool operator==(const View&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, because it sits in the same
// namespace as View. A failing view prints as, for example, {heading, "Слово", 3, q0, ""}.
void PrintTo(const View& v, std::ostream* os) {
  *os << "{" << v.kind.toStdString() << ", \"" << v.text.toStdString() << "\", " << v.level << ", q" << v.quote
      << ", \"" << v.marker.toStdString() << "\"}";
}

// Drops spans, rows and alignment, so these cases ignore inline formatting and test only how lines
// are grouped and classified.
std::vector<View> views(const std::vector<DocumentBlock>& blocks) {
  std::vector<View> result;
  for (const DocumentBlock& b : blocks) result.push_back({b.kind, b.text, b.level, b.quote, b.marker});
  return result;
}

// The marker stays empty and the quote depth stays 0 through the default member initializers.
View heading(const char* text, int level) { return {"heading", u8(text), level}; }
// The marker is always "-", so the expectations assume a "*" bullet in the source comes back with
// "-" as its marker.
View bullet(const char* text, int level = 1) { return {"bullet", u8(text), level, 0, "-"}; }
View numbered(const char* marker, const char* text, int level = 1) {
  return {"numbered", u8(text), level, 0, u8(marker)};
}
View task(bool checked, const char* text, int level = 1) {
  // These are the same ballot-box characters that markdown_to_readable_text prints in place of "-
  // [ ]" and "- [x]".
  return {"task", u8(text), level, 0, checked ? u8("☑") : u8("☐")};
}
// A nonzero level marks a paragraph that continues a list item, as in the nested-list case, where
// the level is 1.
View paragraph(const char* text, int level = 0) { return {"paragraph", u8(text), level}; }
// Takes the view by value so it can wrap any other helper, as in quoted(bullet("пункт")) or
// quoted(paragraph("глубже."), 2).
View quoted(View view, int depth = 1) {
  view.quote = depth;
  return view;
}

struct BlockCase {
  const char* name;
  QString text;
  std::vector<View> expected;
};

}  // namespace

TEST(DocumentBlocks, ReadsMarkdownIntoBlocks) {
  // 110 emoji are 110 code points but 220 UTF-16 units. The length case expects 110 of them to
  // become a level-2 heading and 111 to become a paragraph. A limit counted in UTF-16 units would
  // turn both into paragraphs.
  const QString emoji_110 = u8("😀").repeated(110);
  const std::vector<BlockCase> cases = {
      {"empty text", QString(), {}},
      {"only white space", u8(" \n\t\u3000\r\n\u00a0\n"), {}},
      {"ATX heading first", u8("### Слово"), {heading("Слово", 3)}},
      {"four hashes anywhere give level 3",
       u8("Начало\nтекст.\n#### Глубже"),
       {heading("Начало", 1), paragraph("текст."), heading("Глубже", 3)}},
      {"seven hashes and #x are text, and a soft line break stays inside its paragraph",
       u8("Начало\n\nтекст\n####### семь\n#слитно"),
       {heading("Начало", 1), paragraph("текст\n####### семь\n#слитно")}},
      {"closing hashes are Markdown's own, inline markup goes",
       u8("## **Жирный** заголовок ##"),
       {heading("Жирный заголовок", 2)}},
      {"first line is a heading, a list item keeping its marker",
       u8("- пункт списка\n- второй"),
       {heading("- пункт списка", 1), bullet("второй")}},
      {"short line between empty lines is a level-2 heading",
       u8("Заголовок\n\nКороткая строка\n\nДлинный абзац с точкой в конце."),
       {heading("Заголовок", 1), heading("Короткая строка", 2), paragraph("Длинный абзац с точкой в конце.")}},
      {"a colon, eight words, a final full stop or ellipsis keep a paragraph",
       u8("З\n\nЗаметка: коротко\n\nодин два три четыре пять шесть семь восемь\n\n"
          "Всё ясно.\n\nПодождите…\n\nодин два три четыре пять шесть семь\n"),
       {heading("З", 1), paragraph("Заметка: коротко"), paragraph("один два три четыре пять шесть семь восемь"),
        paragraph("Всё ясно."), paragraph("Подождите…"), heading("один два три четыре пять шесть семь", 2)}},
      {"lines of one paragraph stay one paragraph",
       u8("З\n\nАбзац текста.\nКороткая строка\n\nКороткая сверху\nи снизу."),
       {heading("З", 1), paragraph("Абзац текста.\nКороткая строка"), paragraph("Короткая сверху\nи снизу.")}},
      {"numbered line alone: heading with colon and many words, item with full stop",
       u8("З\n\n1. Шаг первый: установите программу и проверьте, что она работает\n\n"
          "2) Готово.\n"),
       {heading("З", 1), heading("1. Шаг первый: установите программу и проверьте, что она работает", 2),
        numbered("2)", "Готово.")}},
      {"separated bullets: short ones become headings with their marker",
       u8("З\n\n- короткий пункт\n\n* длинный пункт, который заканчивается точкой.\n"),
       {heading("З", 1), heading("- короткий пункт", 2), bullet("длинный пункт, который заканчивается точкой.")}},
      {"three hyphens alone are a rule",
       u8("З\n\n---\n\nТекст."),
       {heading("З", 1), {"rule", u8("---")}, paragraph("Текст.")}},
      {"inline markup leaves the plain text",
       u8("З\n\n**жирный**, __подчёркнутый__, `код`, [ссылка](https://x.org/a), *курсив*, _тоже_, "
          "![рисунок](a.png), ****."),
       {heading("З", 1), paragraph("жирный, подчёркнутый, код, ссылка, курсив, тоже, рисунок, ****.")}},
      {"list items: numbers and delimiters as written, consecutive numbers counted",
       u8("З\n\n- **один**\n1. раз\n2. два\n\n10) три `x`\n11) четыре"),
       {heading("З", 1), bullet("один"), numbered("1.", "раз"), numbered("2.", "два"), numbered("10)", "три x"),
        numbered("11)", "четыре")}},
      {"a list marker needs an ASCII space or tab after it, as in CommonMark",
       u8("З\n\n-\u00a0не пункт\n-\tпункт"),
       {heading("З", 1), paragraph("-\u00a0не пункт"), bullet("пункт")}},
      {"every line break of the set splits lines",
       u8("З\r- a\u2028- b\u2029- c\u0085- d\v- e\f- f\x1c- g\x1d- h\x1e- i"),
       {heading("З", 1), bullet("a"), bullet("b"), bullet("c"), bullet("d"), bullet("e"), bullet("f"), bullet("g"),
        bullet("h"), bullet("i")}},
      {"unit separator is white space, not a line break",
       u8("\x1fЗ\x1f\n- a\x1f b"),
       {heading("З", 1), bullet("a\x1f b")}},
      {"length limit counts code points",
       u8("З\n\n") + emoji_110 + u8("\n\n") + emoji_110 + u8("😀\n"),
       {heading("З", 1), heading(emoji_110.toUtf8().constData(), 2),
        paragraph((emoji_110 + u8("😀")).toUtf8().constData())}},
      {"nested lists keep their level; a second paragraph continues its item",
       u8("# План\n\n- верх\n  - середина\n    1. низ\n    2. ещё\n  - снова середина\n- опять верх\n\n"
          "  продолжение верхнего пункта.\n"),
       {heading("План", 1), bullet("верх"), bullet("середина", 2), numbered("1.", "низ", 3), numbered("2.", "ещё", 3),
        bullet("снова середина", 2), bullet("опять верх"), paragraph("продолжение верхнего пункта.", 1)}},
      {"task items",
       u8("# Чек-лист\n\n- [ ] купить\n- [x] прочитать\n- [X] сдать\n  - [ ] вложенный\n"),
       {heading("Чек-лист", 1), task(false, "купить"), task(true, "прочитать"), task(true, "сдать"),
        task(false, "вложенный", 2)}},
      {"quotes hold paragraphs and lists; a short quoted line is no heading",
       u8("# Цитаты\n\n> Коротко\n\n> Первая строка,\n> вторая.\n>\n> - пункт\n>> глубже.\n\nПосле цитаты.\n"),
       {heading("Цитаты", 1), quoted(paragraph("Коротко")), quoted(paragraph("Первая строка,\nвторая.")),
        quoted(bullet("пункт")), quoted(paragraph("глубже."), 2), paragraph("После цитаты.")}},
      {"a fenced code block keeps its lines",
       u8("# Код\n\n```python\nx = 1\n  y = *2*\n```\n"),
       {heading("Код", 1), {"code", u8("x = 1\n  y = *2*")}}},
      {"a hard break stays inside the paragraph",
       u8("# Т\n\nстрока  \nследующая.\n"),
       {heading("Т", 1), paragraph("строка\nследующая.")}},
      {"an indented line continues, it does not start code",
       u8("# Т\n\nтекст с точкой.\n\n    ещё текст.\n"),
       {heading("Т", 1), paragraph("текст с точкой."), paragraph("ещё текст.")}},
  };
  // SCOPED_TRACE attaches the case name to any failure. EXPECT_EQ, unlike ASSERT, lets the
  // remaining cases still run.
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(views(document_blocks(c.text)), c.expected);
  }
}

// Each expected span is built positionally, in the order kind, text, italic, code, link, bold,
// judging by which words each flag marks. In the expectations, "***" sets both italic and bold, an
// autolink and an image put their target into link, double backticks keep the inner backticks, and
// the source line break becomes a soft_break span.
TEST(DocumentBlocks, SpansCarryBoldItalicCodeAndLinks) {
  const std::vector<DocumentBlock> blocks = document_blocks(
      u8("# Т\n\nТекст *курсив* и _ещё_, `код`, [сайт](https://example.org/a?b=1&c=2), **жирный** ***смешанный***,\n"
         "<https://x.org>, ![схема](img.png) и `` `кавычки` ``.\n"));
  // Stops the test before blocks[1] is indexed when the heading and the paragraph are not the only
  // blocks.
  ASSERT_EQ(blocks.size(), 2u);
  using K = TextSpan::Kind;
  const TextSpans expected = {
      {K::text, u8("Текст ")},
      {K::text, u8("курсив"), true},
      {K::text, u8(" и ")},
      {K::text, u8("ещё"), true},
      {K::text, u8(", ")},
      {K::text, u8("код"), false, true},
      {K::text, u8(", ")},
      {K::text, u8("сайт"), false, false, u8("https://example.org/a?b=1&c=2")},
      {K::text, u8(", ")},
      {K::text, u8("жирный"), false, false, QString(), true},
      {K::text, u8(" ")},
      {K::text, u8("смешанный"), true, false, QString(), true},
      {K::text, u8(",")},
      {K::soft_break, u8("\n")},
      {K::text, u8("https://x.org"), false, false, u8("https://x.org")},
      {K::text, u8(", ")},
      {K::text, u8("схема"), false, false, u8("img.png")},
      {K::text, u8(" и ")},
      {K::text, u8("`кавычки`"), false, true},
      {K::text, u8(".")},
  };
  EXPECT_EQ(blocks[1].spans, expected);
  // With true, a link target is appended in parentheses after the link text. An autolink, whose
  // text equals its target, appears once.
  EXPECT_EQ(spans_text(blocks[1].spans, true),
            u8("Текст курсив и ещё, код, сайт (https://example.org/a?b=1&c=2), жирный смешанный,\n"
               "https://x.org, схема (img.png) и `кавычки`."));
}

// The delimiter row sets the alignment, ":---" left, "---:" right and ":---:" center, and adds no
// row of its own. The three rows are the header row plus two body rows.
TEST(DocumentBlocks, TablesKeepCellsAndAlignment) {
  const std::vector<DocumentBlock> blocks =
      document_blocks(u8("# Таблица\n\n| Имя | Возраст | Город |\n|:---|---:|:---:|\n| Анна | 30 | *Тверь* |\n| Борис "
                         "|  | [Омск](https://omsk.ru) |\n"));
  ASSERT_EQ(blocks.size(), 2u);
  const DocumentBlock& table = blocks[1];
  EXPECT_EQ(table.kind, u8("table"));
  EXPECT_EQ(table.align, (std::vector<CellAlign>{CellAlign::left, CellAlign::right, CellAlign::center}));
  ASSERT_EQ(table.rows.size(), 3u);
  std::vector<std::vector<QString>> texts;
  for (const auto& row : table.rows) {
    auto& out = texts.emplace_back();
    // Passing false keeps link targets out of the text, so the cell reads "Омск" alone.
    for (const TextSpans& cell : row) out.push_back(spans_text(cell, false));
  }
  EXPECT_EQ(texts, (std::vector<std::vector<QString>>{{u8("Имя"), u8("Возраст"), u8("Город")},
                                                      {u8("Анна"), u8("30"), u8("Тверь")},
                                                      {u8("Борис"), u8(""), u8("Омск")}}));
  // rows[1][2] is Анна's Город cell, whose *Тверь* must keep its italic flag. at(0) throws instead
  // of reading past an empty cell.
  EXPECT_TRUE(table.rows[1][2].at(0).italic);
  EXPECT_EQ(table.rows[2][2].at(0).link, u8("https://omsk.ru"));
}

// Requiring 6 blocks first ensures the comparison is between real block lists, not two empty
// results. The second check compares full DocumentBlock values, spans included.
TEST(DocumentBlocks, CrLfGivesTheSameBlocksAsLf) {
  const QString lf = u8("# Итоги\n\nКоротко\n\nАбзац текста.\n- один\n1. два\n\nКонец.\n");
  QString crlf = lf;
  crlf.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  ASSERT_EQ(document_blocks(lf).size(), 6u);
  EXPECT_EQ(document_blocks(crlf), document_blocks(lf));
}

// line_blocks makes exactly one block per line. With true, only heading and bullet marks are read,
// and inline markup and a "1." after the bullet stay literal. With false, every line is a plain
// paragraph. Inner empty lines become empty paragraphs, while the leading and trailing empty lines
// of the subtitle text yield none.
TEST(LineBlocks, OneBlockPerLineAndOnlyTheMarksAsked) {
  const QString timestamps = u8("# Таймкоды\n\n- [00:00] *Привет*, коллеги.\n- [01:30] 1. не список\n");
  EXPECT_EQ(views(line_blocks(timestamps, true)),
            (std::vector<View>{heading("Таймкоды", 1), paragraph(""), bullet("[00:00] *Привет*, коллеги."),
                               bullet("[01:30] 1. не список")}));
  const QString subtitles =
      u8("\n1\n00:00:00,000 --> 00:00:01,500\n- Привет\n\n2\n00:00:02,000 --> 00:00:03,000\n# нет\n\n");
  EXPECT_EQ(views(line_blocks(subtitles, false)),
            (std::vector<View>{paragraph("1"), paragraph("00:00:00,000 --> 00:00:01,500"), paragraph("- Привет"),
                               paragraph(""), paragraph("2"), paragraph("00:00:02,000 --> 00:00:03,000"),
                               paragraph("# нет")}));
}

// In these cases, blocks are separated by one empty line, while consecutive list items, even ones
// separated in the source, are joined without one. Quotes and code are indented by four spaces on
// top of their own indentation. Task boxes replace the dash. Table columns are padded to their
// widest cell: "Борис" makes the first column 5 wide, so its rule is 6 dashes, and the text is
// right- or center-aligned as the delimiter row asks.
TEST(ReadableText, MarkdownToPlainText) {
  const struct {
    const char* name;
    const char* markdown;
    const char* text;
  } cases[] = {
      // Headings, paragraphs, bullets and numbered items read as they always did.
      {"blocks apart, list items together",
       "# Заголовок\nАбзац **текста**.\n\n- первый\n* второй\n\n3) третий\n4) четвёртый\n\nПоследний абзац.\n",
       "Заголовок\n\nАбзац текста.\n\n- первый\n- второй\n3) третий\n4) четвёртый\n\nПоследний абзац.\n"},
      {"list items separated in the source stay together",
       "Итоги\n\n- первый пункт, который заканчивается точкой.\n\n"
       "- второй пункт, который тоже заканчивается точкой.\n\n## Раздел\n1. шаг.\n",
       "Итоги\n\n- первый пункт, который заканчивается точкой.\n"
       "- второй пункт, который тоже заканчивается точкой.\n\nРаздел\n\n1. шаг.\n"},
      {"a title line and short headings", "Конспект\n\nВведение\n\nТекст раздела.\n",
       "Конспект\n\nВведение\n\nТекст раздела.\n"},
      // What Markdown means beyond that.
      {"soft line breaks stay inside the paragraph", "# Т\n\n**Вопрос?**\nОтвет в две\nстроки.\n",
       "Т\n\nВопрос?\nОтвет в две\nстроки.\n"},
      {"emphasis loses its marks, links keep their address",
       "# Т\n\n*курсив*, _курсив_, `код`, [сайт](https://example.org), <https://x.org>.\n",
       "Т\n\nкурсив, курсив, код, сайт (https://example.org), https://x.org.\n"},
      {"nested lists indented under their item's text",
       "# Т\n\n- верх\n  - низ\n    продолжение\n10. десять\n    1. вложенный\n",
       "Т\n\n- верх\n  - низ\n    продолжение\n10. десять\n    1. вложенный\n"},
      {"task boxes", "# Т\n\n- [ ] купить\n- [x] прочитать\n", "Т\n\n☐ купить\n☑ прочитать\n"},
      {"quotes indented", "# Т\n\n> Первая строка,\n> вторая.\n>\n> - пункт\n\nДальше.\n",
       "Т\n\n    Первая строка,\n    вторая.\n\n    - пункт\n\nДальше.\n"},
      {"tables aligned in columns",
       "# Т\n\n| Имя | Возраст | Город |\n|:---|---:|:---:|\n| Анна | 30 | Тверь |\n| Борис | 7 | "
       "[Омск](https://omsk.ru) |\n",
       "Т\n\n"
       "Имя   | Возраст |         Город\n"
       "------+---------+-----------------------\n"
       "Анна  |      30 |         Тверь\n"
       "Борис |       7 | Омск (https://omsk.ru)\n"},
      {"code and rule", "# Т\n\n```\nif x:\n    y()\n```\n\n---\n\nКонец.\n",
       "Т\n\n    if x:\n        y()\n\n---\n\nКонец.\n"},
  };
  // Comparing std::string values prints UTF-8 text on failure and lets the expected text stay a
  // plain char literal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(markdown_to_readable_text(u8(c.markdown)).toStdString(), c.text);
  }
}

// Text holding only line breaks and white space, including an ideographic space, must give an
// empty string, not a lone line break.
TEST(ReadableText, EmptyTextGivesNothing) {
  EXPECT_EQ(markdown_to_readable_text(QString()), QString());
  EXPECT_EQ(markdown_to_readable_text(u8("\n \r\n\u3000")), QString());
}

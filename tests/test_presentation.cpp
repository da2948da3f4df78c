#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "export/presentation.h"

namespace glasopis {
void PrintTo(const DocumentBlock& block, std::ostream* os) {
  *os << "{" << block.kind.toStdString() << ", \"" << block.text.toStdString() << "\", "
      << block.level << "}";
}
}  // namespace glasopis

using namespace glasopis;

namespace {

DocumentBlock heading(const char* text, int level) { return {QStringLiteral("heading"), QString::fromUtf8(text), level}; }
DocumentBlock bullet(const char* text) { return {QStringLiteral("bullet"), QString::fromUtf8(text), 0}; }
DocumentBlock numbered(const char* text) { return {QStringLiteral("numbered"), QString::fromUtf8(text), 0}; }
DocumentBlock paragraph(const char* text) { return {QStringLiteral("paragraph"), QString::fromUtf8(text), 0}; }

struct BlockCase {
  const char* name;
  QString text;
  std::vector<DocumentBlock> expected;
};

QString u8(const char* text) { return QString::fromUtf8(text); }

}  // namespace

TEST(DocumentBlocks, ParsesLinesIntoBlocks) {
  const QString emoji_110 = u8("😀").repeated(110);
  const std::vector<BlockCase> cases = {
      {"empty text", QString(), {}},
      {"only white space", u8(" \n\t\u3000\r\n\u00a0\n"), {}},
      {"ATX heading first", u8("### Слово"), {heading("Слово", 3)}},
      {"four hashes anywhere give level 3",
       u8("Начало\nтекст.\n#### Глубже"),
       {heading("Начало", 1), paragraph("текст."), heading("Глубже", 3)}},
      {"seven hashes are no heading, #x is no heading",
       u8("Начало\n####### семь\n#слитно"),
       {heading("Начало", 1), paragraph("####### семь"), paragraph("#слитно")}},
      {"closing hashes stay, inline markup goes",
       u8("## **Жирный** заголовок ##"),
       {heading("Жирный заголовок ##", 2)}},
      {"first line is a heading whatever it holds",
       u8("- пункт списка\n- второй"),
       {heading("- пункт списка", 1), bullet("второй")}},
      {"short line between empty lines is a level-2 heading",
       u8("Заголовок\n\nКороткая строка\n\nДлинный абзац с точкой в конце."),
       {heading("Заголовок", 1), heading("Короткая строка", 2),
        paragraph("Длинный абзац с точкой в конце.")}},
      {"a colon, eight words, a final full stop or ellipsis keep a paragraph",
       u8("З\n\nЗаметка: коротко\n\nодин два три четыре пять шесть семь восемь\n\n"
          "Всё ясно.\n\nПодождите…\n\nодин два три четыре пять шесть семь\n"),
       {heading("З", 1), paragraph("Заметка: коротко"),
        paragraph("один два три четыре пять шесть семь восемь"), paragraph("Всё ясно."),
        paragraph("Подождите…"), heading("один два три четыре пять шесть семь", 2)}},
      {"a short line next to another line is a paragraph",
       u8("З\n\nАбзац текста.\nКороткая строка\n\nКороткая сверху\nи снизу."),
       {heading("З", 1), paragraph("Абзац текста."), paragraph("Короткая строка"),
        paragraph("Короткая сверху"), paragraph("и снизу.")}},
      {"numbered line alone: heading with colon and many words, item with full stop",
       u8("З\n\n1. Шаг первый: установите программу и проверьте, что она работает\n\n"
          "2) Готово.\n"),
       {heading("З", 1),
        heading("1. Шаг первый: установите программу и проверьте, что она работает", 2),
        numbered("2) Готово.")}},
      {"separated bullets: short ones become headings with their marker",
       u8("З\n\n- короткий пункт\n\n* длинный пункт, который заканчивается точкой.\n"),
       {heading("З", 1), heading("- короткий пункт", 2),
        bullet("длинный пункт, который заканчивается точкой.")}},
      {"three hyphens alone are a heading", u8("З\n\n---\n\nТекст."),
       {heading("З", 1), heading("---", 2), paragraph("Текст.")}},
      {"inline markup removed, single emphasis and image bang kept",
       u8("З\n**жирный**, __подчёркнутый__, `код`, [ссылка](https://x.org/a), *курсив*, "
          "![рисунок](a.png), ****."),
       {heading("З", 1),
        paragraph("жирный, подчёркнутый, код, ссылка, *курсив*, !рисунок, .")}},
      {"list items: markers, inline markup, numbers kept",
       u8("З\n- **один**\n*\tдва\n10) три `x`\n7. четыре"),
       {heading("З", 1), bullet("один"), bullet("два"), numbered("10) три x"),
        numbered("7. четыре")}},
      {"Unicode digits and white space after markers",
       u8("З\n٣) пункт первый.\n-\u00a0пункт\n-\u001fпункт\n-\u200bне пункт"),
       {heading("З", 1), numbered("٣) пункт первый."), bullet("пункт"), bullet("пункт"),
        paragraph("-\u200bне пункт")}},
      {"every line break of the set splits lines",
       u8("З\r- a\u2028- b\u2029- c\u0085- d\v- e\f- f\x1c- g\x1d- h\x1e- i"),
       {heading("З", 1), bullet("a"), bullet("b"), bullet("c"), bullet("d"), bullet("e"),
        bullet("f"), bullet("g"), bullet("h"), bullet("i")}},
      {"unit separator is white space, not a line break",
       u8("\x1fЗ\x1f\n- a\x1f b"),
       {heading("З", 1), bullet("a\x1f b")}},
      {"length limit counts code points",
       u8("З\n\n") + emoji_110 + u8("\n\n") + emoji_110 + u8("😀\n"),
       {heading("З", 1), heading(emoji_110.toUtf8().constData(), 2),
        paragraph((emoji_110 + u8("😀")).toUtf8().constData())}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document_blocks(c.text), c.expected);
  }
}

TEST(DocumentBlocks, CrLfGivesTheSameBlocksAsLf) {
  const QString lf = u8("# Итоги\n\nКоротко\n\nАбзац текста.\n- один\n1. два\n\nКонец.\n");
  QString crlf = lf;
  crlf.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  ASSERT_EQ(document_blocks(lf).size(), 6u);
  EXPECT_EQ(document_blocks(crlf), document_blocks(lf));
}

TEST(ReadableText, SeparatesBlocksButNotListItems) {
  const QString markdown = u8(
      "# Заголовок\n"
      "Абзац **текста**.\n"
      "- первый\n"
      "* второй\n"
      "3) третий\n"
      "Последний абзац.\n");
  EXPECT_EQ(markdown_to_readable_text(markdown),
            u8("Заголовок\n\nАбзац текста.\n\n- первый\n- второй\n3) третий\n\nПоследний абзац.\n"));
}

TEST(ReadableText, ListItemsSeparatedInTheSourceStayTogether) {
  const QString markdown = u8(
      "Итоги\n\n"
      "- первый пункт, который заканчивается точкой.\n\n"
      "- второй пункт, который тоже заканчивается точкой.\n\n"
      "## Раздел\n"
      "1. шаг.\n");
  EXPECT_EQ(markdown_to_readable_text(markdown),
            u8("Итоги\n\n- первый пункт, который заканчивается точкой.\n"
               "- второй пункт, который тоже заканчивается точкой.\n\nРаздел\n\n1. шаг.\n"));
}

TEST(ReadableText, EmptyTextGivesNothing) {
  EXPECT_EQ(markdown_to_readable_text(QString()), QString());
  EXPECT_EQ(markdown_to_readable_text(u8("\n \r\n\u3000")), QString());
}

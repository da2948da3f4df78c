#include <gtest/gtest.h>

#include "core/text.h"

using namespace glasopis;

TEST(Text, CountsAndCutsCodePointsNotUtf16Units) {
  const QString text = QString::fromUtf8("а🎙b😀");
  EXPECT_EQ(text.size(), 6);
  EXPECT_EQ(cp_length(text), 4);
  EXPECT_EQ(cp_left(text, 2), QString::fromUtf8("а🎙"));
  EXPECT_EQ(cp_right(text, 1), QString::fromUtf8("😀"));
  EXPECT_EQ(cp_mid(text, 1, 2), QString::fromUtf8("🎙b"));
  EXPECT_EQ(cp_mid(text, 3), QString::fromUtf8("😀"));
  EXPECT_EQ(cp_left(text, 10), text);
  EXPECT_EQ(cp_right(text, 10), text);
}

TEST(Text, TrimsTheUnicodeWhiteSpaceSetOnly) {
  const QString spaces =
      QString::fromUtf8("\t\n\v\f\r\x1c\x1f \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000");
  EXPECT_EQ(trim_unicode(spaces + QStringLiteral("x y") + spaces), QStringLiteral("x y"));
  // Zero-width space and BOM are not white space.
  EXPECT_EQ(trim_unicode(QString::fromUtf8("\u200bx\ufeff")), QString::fromUtf8("\u200bx\ufeff"));
  EXPECT_TRUE(is_blank(spaces));
  EXPECT_FALSE(is_blank(QString::fromUtf8("😀")));
  EXPECT_EQ(trim_unicode(QString::fromUtf8(" 😀 ")), QString::fromUtf8("😀"));
}

TEST(Text, CutsToAByteBudgetBetweenCodePoints) {
  const struct {
    QString text;
    qsizetype bytes;
    QString left;
  } cases[] = {
      {QStringLiteral("abc"), 2, QStringLiteral("ab")},
      {QString::fromUtf8("Лекция"), 5, QString::fromUtf8("Ле")},  // two bytes a letter: never half of one
      {QString::fromUtf8("Лекция"), 12, QString::fromUtf8("Лекция")},
      {QString::fromUtf8("a😀b"), 4, QStringLiteral("a")},  // the emoji takes four: not its first surrogate
      {QString::fromUtf8("a😀b"), 5, QString::fromUtf8("a😀")},
      {QString::fromUtf8("€x"), 2, QString()},
      {QString(), 10, QString()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_left(c.text, c.bytes), c.left) << c.text.toStdString() << " / " << c.bytes;
    EXPECT_LE(utf8_left(c.text, c.bytes).toUtf8().size(), c.bytes);
  }
}

// The learning-guide request and the title rule every AI request shares.
#include <gtest/gtest.h>

#include "core/processing.h"
#include "core/text.h"

// Readable failures: texts as UTF-8 rather than as arrays of UTF-16 units.
static void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using namespace glasopis;

TEST(MaterialTitle, IsTrimmedAndFallsBackForAbsentOrBlankTitles) {
  EXPECT_EQ(material_title(std::nullopt), QStringLiteral(u"Материал"));
  EXPECT_EQ(material_title(QString()), QStringLiteral(u"Материал"));
  EXPECT_EQ(material_title(QString::fromUtf8(" \u3000\n")), QStringLiteral(u"Материал"));
  EXPECT_EQ(material_title(QString::fromUtf8("\u00a0лекция 1.mp4 ")), QStringLiteral(u"лекция 1.mp4"));
}

TEST(LearningGuidePrompt, KeepsTheDefaultPromptsBracesAndNamesTheTitle) {
  const QString expected_tail =
      QStringLiteral(u"\n\nНазвание материала: Материал\n\n## Исходный транскрипт\nтекст {title}\n");
  for (const std::optional<QString>& title : {std::optional<QString>(), std::optional<QString>(QStringLiteral("  "))}) {
    const QString request = build_learning_guide_prompt(QStringLiteral("\n текст {title} \n"), title, std::nullopt);
    EXPECT_EQ(request, trim_unicode(LEARNING_GUIDE_PROMPT) + expected_tail);
    EXPECT_TRUE(request.contains(QStringLiteral(u"\n# {Название материала} - конспект\n")));
  }
  EXPECT_EQ(build_learning_guide_prompt(QStringLiteral("т"), QStringLiteral(" урок.mp4 "), QStringLiteral(" свой\n")),
            QStringLiteral(u"свой\n\nНазвание материала: урок.mp4\n\n## Исходный транскрипт\nт\n"));
  // An empty prompt is no prompt; one of blanks is an empty instruction.
  EXPECT_TRUE(build_learning_guide_prompt(QStringLiteral("т"), std::nullopt, QString())
                  .startsWith(trim_unicode(LEARNING_GUIDE_PROMPT)));
  EXPECT_EQ(build_learning_guide_prompt(QStringLiteral("т"), std::nullopt, QStringLiteral(" \n ")),
            QStringLiteral(u"\n\nНазвание материала: Материал\n\n## Исходный транскрипт\nт\n"));
}

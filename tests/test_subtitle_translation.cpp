// Translated subtitles: SubRip read and written back, the numbered request, and every way a reply
// can fail to be the translation of a batch (lost, merged, added, repeated or empty cues, the
// wrong language, nothing translated).
#include <gtest/gtest.h>

#include "core/subtitle_translation.h"

using namespace glasopis;

namespace {

std::string show(const QString& text) { return text.toStdString(); }

std::vector<SubtitleCue> three_cues() {
  return {{1, QStringLiteral("00:00:00,500 --> 00:00:02,000"), QStringLiteral("Добрый день,\nколлеги.")},
          {2, QStringLiteral("00:00:02,500 --> 00:00:03,200"), QStringLiteral("Здравствуйте.")},
          {3, QStringLiteral("00:00:04,000 --> 00:00:05,000"), QStringLiteral("Начнём.")}};
}

}  // namespace

TEST(SubtitleTranslation, SubRipIsReadAndWrittenCueForCue) {
  const QString srt = QStringLiteral(
      "1\r\n00:00:00,500 --> 00:00:02,000\r\nДобрый день,\r\nколлеги.\r\n\r\n"
      "2\n00:00:02,500 --> 00:00:03,200\nЗдравствуйте.\n\n"
      "мусор без номера\n\n"
      "3\n00:00:04,000 --> 00:00:05,000\nНачнём.\n");
  EXPECT_EQ(parse_subrip(srt), three_cues());
  EXPECT_EQ(parse_subrip(write_subrip(three_cues())), three_cues());
  const QString request = _translation_request(three_cues(), *find_subtitle_language(QStringLiteral("en")));
  EXPECT_TRUE(request.contains(QStringLiteral("на английский язык")));
  EXPECT_TRUE(request.endsWith(QStringLiteral("1: Добрый день, / коллеги.\n2: Здравствуйте.\n3: Начнём.\n")))
      << show(request);
}

TEST(SubtitleTranslation, OnlyAReplyWithEveryCueOnceInTheLanguageCounts) {
  const SubtitleLanguage& en = *find_subtitle_language(QStringLiteral("en"));
  const SubtitleLanguage& zh = *find_subtitle_language(QStringLiteral("zh"));
  const SubtitleLanguage& uk = *find_subtitle_language(QStringLiteral("uk"));
  const struct {
    const char* reply;
    const SubtitleLanguage* language;
    const char* problem;  // empty: accepted
  } cases[] = {
      {"1: Good afternoon, / colleagues.\n2: Hello.\n3: Let's begin.", &en, ""},
      {"Here you go:\n**1**: Good afternoon, / colleagues.\n2) Hello.\n3. Let's begin.", &en, ""},
      {"1: Good afternoon, colleagues.\n3: Let's begin.", &en, "нет реплик 2"},
      {"1: Good afternoon, colleagues. Hello.\n3: Let's begin.", &en, "нет реплик 2"},
      {"1: Good afternoon.\n2: Hello.\n3: Let's begin.\n4: Extra.", &en, "лишние реплики 4"},
      {"1: Good afternoon.\n2: Hello.\n2: Hello again.\n3: Let's begin.", &en, "повторены реплики 2"},
      {"1: Good afternoon.\n2:\n3: Let's begin.", &en, "пустые реплики 2"},
      {"1: Добрый день, коллеги.\n2: Приветствую.\n3: Поехали.", &en, "перевод не на языке «Английский»"},
      {"1: 下午好，同事们。\n2: 你好。\n3: 我们开始吧。", &zh, ""},
      {"1: Good afternoon.\n2: Hello.\n3: Let's begin.", &zh, "перевод не на языке «Китайский»"},
      {"1: Добрий день, / колеги.\n2: Вітаю.\n3: Почнімо.", &uk, ""},
      {"1: Добрый день, / коллеги.\n2: Здравствуйте.\n3: Начнём.", &uk, "реплики вернулись без перевода"},
      {"Извините, не могу перевести.", &en, "нет реплик 1, 2, 3"},
  };
  for (const auto& c : cases) {
    QString problem;
    const std::optional<QStringList> texts =
        _read_translation(QString::fromUtf8(c.reply), three_cues(), *c.language, &problem);
    if (*c.problem == '\0') {
      ASSERT_TRUE(texts.has_value()) << c.reply << " — " << show(problem);
      EXPECT_EQ(texts->size(), 3);
    } else {
      EXPECT_FALSE(texts.has_value()) << c.reply;
      EXPECT_TRUE(problem.contains(QString::fromUtf8(c.problem))) << c.reply << " — " << show(problem);
    }
  }
  // The line break a cue had comes back from " / ".
  QString problem;
  const auto texts = _read_translation(QString::fromUtf8(cases[0].reply), three_cues(), en, &problem);
  EXPECT_EQ(show(texts->at(0)), "Good afternoon,\ncolleagues.");
}

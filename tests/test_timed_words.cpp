// Listening to and correcting a transcript: the playing word, the timed text's paragraphs, a
// corrected run of words and the outputs rebuilt with the speakers' names.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/timed_words.h"
#include "core/transcript_outputs.h"

using namespace glasopis;
using Json = nlohmann::ordered_json;

namespace {

Json J(const char* text) { return Json::parse(text); }
std::string show(const QString& text) { return text.toStdString(); }

// Three words with a pause after the second and a textless record between them.
const char* kWords = R"([
  {"word": "Добрый", "start": 0.5, "end": 0.9},
  {"word": "день,", "start": 1.0, "end": 1.4},
  {"word": "", "start": 1.5, "end": 1.6},
  {"word": "коллеги.", "start": 3.0, "end": 3.6}
])";

}  // namespace

TEST(TimedWords, PlayingWordAtEachMoment) {
  const std::vector<TimedWord> words = timed_words(J(kWords));
  ASSERT_EQ(words.size(), 4u);
  const struct {
    double seconds;
    int word;
  } cases[] = {
      {0.0, -1}, {0.49, -1}, {0.5, 0}, {0.95, 0},  // the pause after a word keeps it lit
      {1.0, 1},  {1.55, 1},                        // the textless record is never the playing word
      {2.9, 1},  {3.0, 3},   {3.3, 3}, {100.0, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_at_time(words, c.seconds), c.word) << c.seconds;
  }
  EXPECT_EQ(word_at_time({}, 1.0), -1);
}

TEST(TimedWords, TextFollowsPlaybackFiveSecondsAfterTheUserScrolled) {
  const struct {
    qint64 now;
    std::optional<qint64> scrolled;
    bool follows;
  } cases[] = {
      {1000, std::nullopt, true}, {10000, 9000, false}, {14999, 10000, false},
      {15000, 10000, true},       {60000, 10000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(follows_playback(c.now, c.scrolled), c.follows) << c.now;
}

TEST(TimedWords, TimesWrittenInTheOutputsAreFoundWhereTheyWereClicked) {
  const struct {
    const char* line;
    qsizetype position;
    std::optional<double> seconds;
  } cases[] = {
      {"- [01:05] Добрый день", 4, 65.0},
      {"- [01:05] Добрый день", 3, 65.0},
      {"- [01:05] Добрый день", 12, std::nullopt},
      {"## Анна [01:02:05]", 10, 3725.0},
      {"00:00:01,500 --> 00:00:04,250", 2, 1.5},
      {"00:00:01,500 --> 00:00:04,250", 20, 4.25},
      {"00:00:01,500 --> 00:00:04,250", 14, std::nullopt},
      {"Счет 3:2 и 99:99", 15, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock_time_at(QString::fromUtf8(c.line), c.position), c.seconds) << c.line << " @" << c.position;
  }
}

TEST(TimedWords, ParagraphsAreSpeakerTurnsOrStretchesBetweenPauses) {
  EXPECT_EQ(timed_paragraphs(timed_words(J(kWords))),
            (std::vector<TimedParagraph>{{QString(), {0, 1}}, {QString(), {3}}}));
  // With speakers only a change of speaker starts one, however long the pause.
  const Json turns = J(R"([
    {"word": "a", "start": 0, "end": 1, "speaker": 0}, {"word": "b", "start": 9, "end": 10, "speaker": 0},
    {"word": "c", "start": 10, "end": 11, "speaker": 1}, {"word": "d", "start": 11, "end": 12, "speaker": 0}
  ])");
  EXPECT_EQ(timed_paragraphs(timed_words(turns)), (std::vector<TimedParagraph>{{"0", {0, 1}}, {"1", {2}}, {"0", {3}}}));
  EXPECT_EQ(show(transcript_from_words(J(kWords))), "Добрый день,\n\nколлеги.");
  EXPECT_EQ(show(transcript_from_words(turns)), "a b\n\nc\n\nd");
}

TEST(TimedWords, CorrectedRunsKeepOrShareTheirTimes) {
  const Json words = J(R"([
    {"word": "это", "start": 0.0, "end": 0.4, "speaker": 1, "confidence": 0.9},
    {"word": "распознование", "punctuated_word": "распознование", "start": 0.5, "end": 1.5, "speaker": 1},
    {"word": "речь", "start": 1.5, "end": 2.0, "speaker": 1},
    {"word": "конец.", "start": 2.1, "end": 2.5, "speaker": 1}
  ])");
  const struct {
    const char* name;
    int first;
    int last;
    const char* text;
    const char* expected;
  } cases[] = {
      {"one word for one keeps the record and its times", 1, 1, "распознавание",
       R"([{"word": "это", "start": 0.0, "end": 0.4, "speaker": 1, "confidence": 0.9},
           {"word": "распознавание", "punctuated_word": "распознавание", "start": 0.5, "end": 1.5, "speaker": 1},
           {"word": "речь", "start": 1.5, "end": 2.0, "speaker": 1},
           {"word": "конец.", "start": 2.1, "end": 2.5, "speaker": 1}])"},
      {"a split shares the time by length", 0, 0, "  эт  о ",
       R"([{"word": "эт", "start": 0.0, "end": 0.26666666666666666, "speaker": 1},
           {"word": "о", "start": 0.26666666666666666, "end": 0.4, "speaker": 1},
           {"word": "распознование", "punctuated_word": "распознование", "start": 0.5, "end": 1.5, "speaker": 1},
           {"word": "речь", "start": 1.5, "end": 2.0, "speaker": 1},
           {"word": "конец.", "start": 2.1, "end": 2.5, "speaker": 1}])"},
      {"a join spans the run", 1, 2, "распознавание-речи",
       R"([{"word": "это", "start": 0.0, "end": 0.4, "speaker": 1, "confidence": 0.9},
           {"word": "распознавание-речи", "start": 0.5, "end": 2.0, "speaker": 1},
           {"word": "конец.", "start": 2.1, "end": 2.5, "speaker": 1}])"},
      {"three for two", 2, 3, "речи в конце.",
       R"([{"word": "это", "start": 0.0, "end": 0.4, "speaker": 1, "confidence": 0.9},
           {"word": "распознование", "punctuated_word": "распознование", "start": 0.5, "end": 1.5, "speaker": 1},
           {"word": "речи", "start": 1.5, "end": 1.8636363636363635, "speaker": 1},
           {"word": "в", "start": 1.8636363636363635, "end": 1.9545454545454546, "speaker": 1},
           {"word": "конце.", "start": 1.9545454545454546, "end": 2.5, "speaker": 1}])"},
      {"an empty text removes the run", 0, 1, " ",
       R"([{"word": "речь", "start": 1.5, "end": 2.0, "speaker": 1},
           {"word": "конец.", "start": 2.1, "end": 2.5, "speaker": 1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = replace_word_run(words, c.first, c.last, QString::fromUtf8(c.text));
    const Json expected = J(c.expected);
    ASSERT_EQ(result.size(), expected.size()) << result.dump();
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].value("word", ""), expected[i].value("word", "")) << i;
      EXPECT_NEAR(result[i].value("start", -1.0), expected[i].value("start", -2.0), 1e-9) << i;
      EXPECT_NEAR(result[i].value("end", -1.0), expected[i].value("end", -2.0), 1e-9) << i;
      EXPECT_EQ(result[i].value("speaker", -1), expected[i].value("speaker", -1)) << i;
      EXPECT_EQ(result[i].contains("punctuated_word"), expected[i].contains("punctuated_word")) << i;
      if (expected[i].contains("punctuated_word")) {
        EXPECT_EQ(result[i]["punctuated_word"], expected[i]["punctuated_word"]);
      }
      EXPECT_EQ(result[i].contains("confidence"), expected[i].contains("confidence")) << i;
    }
  }
  EXPECT_THROW(replace_word_run(words, 2, 4, "x"), std::out_of_range);
  EXPECT_THROW(replace_word_run(words, 2, 1, "x"), std::out_of_range);
}

TEST(SpeakerNames, NamesReachTheSpeakersViewAndTheSubtitles) {
  const Json words = J(R"([
    {"word": "Привет.", "start": 0.0, "end": 0.5, "speaker": 1},
    {"word": "Здравствуйте.", "start": 1.0, "end": 1.8, "speaker": 0},
    {"word": "Начнем.", "start": 2.0, "end": 2.6, "speaker": 1}
  ])");
  const SpeakerNames names = renamed_speakers(words, {}, {{1, QStringLiteral("Анна")}});
  EXPECT_EQ(names, (SpeakerNames{{"1", "Анна"}}));
  const ProcessingOutputs out = create_processing_outputs(words, Json::array(), {}, names);
  EXPECT_EQ(
      show(out[u"speakers"]),
      "# Спикеры\n\n## Анна [00:00]\nПривет.\n\n## Спикер 2 [00:01]\nЗдравствуйте.\n\n## Анна [00:02]\nНачнем.\n");
  EXPECT_EQ(show(out[u"subtitles"]),
            "1\n00:00:00,000 --> 00:00:00,500\nАнна: Привет.\n\n"
            "2\n00:00:01,000 --> 00:00:01,800\nСпикер 2: Здравствуйте.\n\n"
            "3\n00:00:02,000 --> 00:00:02,600\nАнна: Начнем.\n");
  // One speaker: the subtitles say no name.
  const Json alone = J(R"([{"word": "Один.", "start": 0, "end": 1, "speaker": 0}])");
  EXPECT_EQ(show(create_processing_outputs(alone, Json::array(), {}, {{"0", "Анна"}})[u"subtitles"]),
            "1\n00:00:00,000 --> 00:00:01,000\nОдин.\n");

  // A blank name takes the name back; numbers no speaker has are refused.
  EXPECT_EQ(renamed_speakers(words, names, {{1, QStringLiteral("  ")}, {2, QStringLiteral(" Борис ")}}),
            (SpeakerNames{{"0", "Борис"}}));
  EXPECT_THROW(renamed_speakers(words, names, {{3, QStringLiteral("x")}}), Error);
  EXPECT_THROW(renamed_speakers(J(kWords), {}, {{1, QStringLiteral("x")}}), Error);
}

// A name is one line wherever it comes from (the command line, the window, a stored text): line
// breaks and tabs are spaces, so a heading or a subtitle's "Имя: " never splits.
TEST(SpeakerNames, NamesAreOneLine) {
  const Json words = J(R"([
    {"word": "Привет.", "start": 0.0, "end": 0.5, "speaker": 0},
    {"word": "Здравствуйте.", "start": 1.0, "end": 1.8, "speaker": 1}
  ])");
  const struct {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"Анна\nМария", "Анна Мария"},
      {"Анна\r\nМария", "Анна Мария"},
      {"\tАнна\tМария\u2028", "Анна Мария"},
      {"\n\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const SpeakerNames names = renamed_speakers(words, {}, {{1, QString::fromUtf8(c.typed)}});
    if (!c.stored) {
      EXPECT_TRUE(names.isEmpty());
      continue;
    }
    EXPECT_EQ(names, (SpeakerNames{{"0", QString::fromUtf8(c.stored)}}));
    const ProcessingOutputs out = create_processing_outputs(words, Json::array(), {}, names);
    EXPECT_TRUE(
        out[u"speakers"].contains(QStringLiteral("## ") + QString::fromUtf8(c.stored) + QStringLiteral(" [00:00]\n")))
        << show(out[u"speakers"]);
    EXPECT_TRUE(out[u"subtitles"].contains(QString::fromUtf8(c.stored) + QStringLiteral(": Привет.")))
        << show(out[u"subtitles"]);
  }
  // A name stored before this rule reads as one line too.
  EXPECT_EQ(parse_speaker_names(QString::fromUtf8(R"({"0": "Анна\nМария"})")), (SpeakerNames{{"0", "Анна Мария"}}));
}

TEST(SpeakerNames, StoredTextReadsBackAndDamageGivesNoNames) {
  const SpeakerNames names{{"0", "Анна"}, {"SPEAKER_01", "Борис \"Б\""}};
  EXPECT_EQ(parse_speaker_names(speaker_names_json_text(names)), names);
  for (const char* damaged : {"", "{", "[]", "null", R"({"0": 5, "1": " "})"}) {
    EXPECT_TRUE(parse_speaker_names(QString::fromUtf8(damaged)).isEmpty()) << damaged;
  }
}

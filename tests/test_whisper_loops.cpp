/*
 * Tests the loop checks applied to Whisper output. They cover how words are normalised for
 * comparison, how repeated phrases are found in a word list, and how each segment of a run is
 * marked as ordinary, a phrase loop or a repeat of the segment before. They also cover how two
 * decodings of one window are weighed against each other and how the notes for the job's message
 * are worded. Most tests are tables, with SCOPED_TRACE naming the failing case. Two local helpers
 * turn the rows' C strings into QStringList and a finding into the table's short notation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/whisper_loops.h"

using namespace glasopis;

namespace {

// Decodes each literal as UTF-8, so table rows can hold Cyrillic text written as plain C strings.
QStringList texts(const std::vector<const char*>& items) {
  QStringList out;
  for (const char* item : items) out.push_back(QString::fromUtf8(item));
  return out;
}

// A finding written as the table spells it: "-" none, "phrase N×K" a phrase of N words standing
// K times in a row, "previous" a repeat of the segment before.
std::string describe(const SegmentLoop& finding) {
  switch (finding.kind) {
    case LoopKind::None:
      return "-";
    case LoopKind::RepeatsPrevious:
      return "previous";
    case LoopKind::RepeatedPhrase:
      // A two-word phrase standing five times in a row gives "phrase 2x5", the form the expected
      // columns use.
      return "phrase " + std::to_string(finding.phrase.phrase_words) + "x" + std::to_string(finding.phrase.repeats);
  }
  // Reached only for a kind outside the three listed cases; "?" matches no expected entry, so such
  // a finding fails the comparison instead of passing silently.
  return "?";
}

}  // namespace

TEST(WhisperLoops, WordsAreComparedWithoutCaseAndPunctuation) {
  // Commas, dashes, ellipses, guillemets and the "!" are stripped and case is lowered, while the
  // hyphen inside "ну-ну" and the digits of "2024" stay part of their words.
  EXPECT_EQ(loop_words(QStringLiteral("  Да, ДА — да!\tНу-ну… «ёжик» 2024 ")),
            (QStringList{"да", "да", "да", "ну-ну", "ёжик", "2024"}));
  // Text made only of punctuation and spaces gives no words at all, not empty strings.
  EXPECT_TRUE(loop_words(QStringLiteral(" … — ")).isEmpty());
  EXPECT_EQ(loop_word(QStringLiteral("(Hello).")), QStringLiteral("hello"));
}

// Each case is one run's segments in order, with the segment before them where a run continues.
TEST(WhisperLoops, FindsPhraseLoopsAndRepeatedSegmentsInATableOfRuns) {
  struct Case {
    const char* name;
    const char* previous;
    std::vector<const char*> segments;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"ordinary lecture",
       "",
       {"Сегодня мы поговорим о производных.", "Производная показывает скорость изменения функции.",
        "Начнём с простого примера."},
       {"-", "-", "-"}},
      {"one word five times is a loop", "", {"И вот, вот, вот, вот, вот."}, {"phrase 1x5"}},
      {"one word four times is speech", "", {"Нет, нет, нет, нет, я не об этом."}, {"-"}},
      {"three words over and over after real speech",
       "",
       {"Итак, рассмотрим функцию и так далее и так далее и так далее и так далее и так далее"},
       {"phrase 3x5"}},
      {"four words six times",
       "",
       {"Thank you very much. Thank you very much. Thank you very much. Thank you very much. "
        "Thank you very much. Thank you very much."},
       {"phrase 4x6"}},
      {"a five-word phrase is too long to count",
       "",
       {"раз два три четыре пять раз два три четыре пять раз два три четыре пять раз два три четыре пять "
        "раз два три четыре пять"},
       {"-"}},
      {"case and punctuation do not hide a loop", "", {"Да. да, ДА! да... Да?"}, {"phrase 1x5"}},
      {"the same sentence window after window",
       "",
       {"Продолжение следует в следующей лекции.", "Продолжение следует в следующей лекции.",
        "продолжение следует, в следующей лекции", "А теперь к задаче."},
       {"-", "previous", "previous", "-"}},
      {"a lone word said twice is speech", "", {"Да.", "Да.", "Хорошо, идём дальше."}, {"-", "-", "-"}},
      {"the first segment of a continued run repeats the stored one",
       "Спасибо за внимание.",
       {"Спасибо за внимание.", "Вопросы?"},
       {"previous", "-"}},
      {"a repeat that is not next to its original is not a loop",
       "",
       {"Запишите определение.", "Это важно.", "Запишите определение."},
       {"-", "-", "-"}},
      {"a loop that goes on into the next segment",
       "",
       {"ну ну ну ну ну ну", "ну ну ну ну ну ну", "ну ну ну ну ну ну ну"},
       {"phrase 1x6", "previous", "phrase 1x7"}},
      {"empty segments between", "", {"", "  ", "Тест."}, {"-", "-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored text goes in as well, so the first segment of a continued run can be found to
    // repeat the last segment of the run before.
    const auto findings = find_segment_loops(texts(c.segments), QString::fromUtf8(c.previous));
    std::vector<std::string> got;
    for (const SegmentLoop& finding : findings) got.push_back(describe(finding));
    // There is one finding per segment, in order, so a missing or extra finding also fails the
    // comparison.
    EXPECT_EQ(got, c.expected);
  }
}

TEST(WhisperLoops, PhraseLoopIsTheOneWithTheMostExtraWords) {
  // "a b" five times (8 extra words) beats "c" six times (5 extra); where the loop starts is kept.
  const PhraseLoop loop = find_phrase_loop(loop_words(QStringLiteral("x c c c c c c y a b a b a b a b a b z")));
  EXPECT_EQ(loop.phrase_words, 2);
  EXPECT_EQ(loop.repeats, 5);
  // The index is traced as x at 0, the six c at 1 to 6, y at 7, and the first "a" at 8, where the
  // winning loop begins.
  EXPECT_EQ(loop.first_word, 8);
  EXPECT_EQ(loop.extra_words(), 8);
  // The same word a hundred thousand times: one loop, found in one pass.
  QStringList many;
  for (int i = 0; i < 100000; ++i) many.push_back(QStringLiteral("да"));
  const PhraseLoop big = find_phrase_loop(many);
  EXPECT_EQ(big.phrase_words, 1);
  EXPECT_EQ(big.repeats, 100000);
  // An empty word list reports no loop.
  EXPECT_FALSE(find_phrase_loop({}).found());
}

TEST(WhisperLoops, ChoosesTheBetterOfTwoDecodingsOfAWindow) {
  // The same earlier segment serves every case, so a first decoding that merely repeats it counts
  // as a loop (see "a repeat of the segment before").
  const QString previous = QStringLiteral("Перейдём к интегралам.");
  struct Case {
    const char* name;
    WindowDecoding first;
    WindowDecoding second;
    bool second_wins;
  };
  const std::vector<Case> cases = {
      {"the loop is gone",
       {texts({"Интеграл это и это и это и это и это и это"}), -0.3},
       {texts({"Интеграл это площадь под графиком."}), -0.6},
       true},
      {"the loop is shorter",
       {texts({"да да да да да да да да да да"}), -0.2},
       {texts({"да да да да да да, понятно"}), -0.5},
       true},
      {"a new loop is no better",
       {texts({"да да да да да"}), -0.9},
       {texts({"и так и так и так и так и так и так"}), -0.1},
       false},
      {"no loops either way: the more confident one",
       {texts({"Площадь под графиком."}), -0.8},
       {texts({"Площадь под графиком функции."}), -0.4},
       true},
      {"no loops either way: the first when it is as confident",
       {texts({"Площадь под графиком."}), -0.4},
       {texts({"Площадь под графиком функции."}), -0.4},
       false},
      {"the second decoding heard nothing", {texts({"ну ну ну ну ну ну"}), -1.5}, {texts({"", " "}), -0.1}, false},
      {"the second decoding lost most of the speech",
       {texts({"Интеграл от нуля до единицы равен половине, и это и это и это и это и это"}), -0.7},
       {texts({"Интеграл."}), -0.2},
       false},
      {"a repeat of the segment before is a loop too",
       {texts({"Перейдём к интегралам."}), -0.1},
       {texts({"Теперь определённый интеграл."}), -0.5},
       true},
      {"several segments in the second decoding",
       {texts({"так так так так так так так"}), -0.4},
       {texts({"Так.", "Теперь пример."}), -0.5},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Going by the case names, the number in each decoding acts as its confidence: without loops
    // the value closer to zero wins, and on a tie the first is kept.
    EXPECT_EQ(second_decoding_is_better(c.first, c.second, previous), c.second_wins);
  }
}

TEST(WhisperLoops, NotesForTheJobsMessage) {
  // With no window decoded again there is no note at all.
  EXPECT_TRUE(whisper_redecoding_note(0, 0).isEmpty());
  EXPECT_EQ(
      whisper_redecoding_note(3, 2),
      QStringLiteral("Local Whisper повторял одно и то же: окон записи распознано заново — 3, из них исправлено — 2."));

  auto words = [](const std::vector<std::pair<const char*, double>>& items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Every word ends 0.3 s after it starts, so only the starts set where a loop is placed in
    // time.
    for (const auto& [word, start] : items) out.push_back({{"word", word}, {"start", start}, {"end", start + 0.3}});
    return out;
  };
  // Four "да" stay below the five repeats the segment table needs for a one-word loop, so there is
  // no note.
  EXPECT_TRUE(whisper_words_loop_note(words({{"Да", 0}, {"да", 1}, {"да", 2}, {"да", 3}})).isEmpty());
  // A JSON object instead of a word array yields an empty note.
  EXPECT_TRUE(whisper_words_loop_note(nlohmann::ordered_json::object()).isEmpty());
  // Two loops, one inside an hour in: the longer one is named, with its time.
  std::vector<std::pair<const char*, double>> two;
  for (int i = 0; i < 5; ++i) two.push_back({"ну", 10.0 + i});
  two.push_back({"—", 16.0});  // punctuation alone is no word and does not break the count
  two.push_back({"а", 17.0});
  // The loop starts at 3725 s, which is 1 h 2 min 5 s and shows as 01:02:05. Its 21 repeats
  // outnumber the five "ну", so it is the one named of the 2 places.
  for (int i = 0; i < 21; ++i) {
    two.push_back({"Спасибо", 3725.0 + 2 * i});
    two.push_back({"большое.", 3726.0 + 2 * i});
  }
  EXPECT_EQ(
      whisper_words_loop_note(words(two)),
      QStringLiteral("Похоже, Local Whisper зациклился в 2 местах: дольше всего «Спасибо большое.» повторяется 21 раз "
                     "подряд с 01:02:05 — проверьте эти места в тексте."));
}

TEST(WhisperLoops, EveryLoopOfALongTextIsFoundOnce) {
  const QStringList words =
      loop_words(QStringLiteral("а а а а а б в г в г в г в г в г в г д е ж е ж е ж е ж е ж з з з з"));
  const std::vector<PhraseLoop> loops = find_phrase_loops(words);
  // The words are traced as "а"×5 at 0 to 4, "б" at 5, "в г"×6 from 6, "д" at 18, and "е ж"×5 from
  // 19. The closing "з"×4 is below the threshold, so three loops remain.
  ASSERT_EQ(loops.size(), 3u);
  EXPECT_EQ(loops[0].first_word, 0);
  EXPECT_EQ(loops[0].phrase_words, 1);
  EXPECT_EQ(loops[1].first_word, 6);
  EXPECT_EQ(loops[1].repeats, 6);
  EXPECT_EQ(loops[2].phrase_words, 2);
  EXPECT_EQ(loops[2].repeats, 5);
}

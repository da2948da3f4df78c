/*
 * Checks the transcript output builders. create_processing_outputs takes recognizer words,
 * optional diarization segments and prompted AI texts, and from them builds speaker-grouped
 * Markdown, a timestamp list and SubRip subtitles. The lower-level helpers are tested one by one:
 * number reading, clock and SubRip times, word joining, length limiting, stutter removal,
 * wrapping, word chunking and speaker assignment. Words are nlohmann ordered_json, so key order
 * survives and dumps can be compared as text. A last test runs a generated two-speaker lecture
 * through every builder and hands the subtitles to ffmpeg, to show that a real reader accepts
 * them.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "core/transcript_outputs.h"
#include "support/temp_root.h"
#include "support/transcript_outputs_lecture.h"

using namespace glasopis;
using Json = nlohmann::ordered_json;

namespace {

// Parses a JSON literal; a malformed literal throws and fails the test that uses it.
Json J(const char* text) { return Json::parse(text); }

// Decodes a narrow literal as UTF-8, so Cyrillic and emoji test texts become the intended code
// points.
QString utf8(const char* text) { return QString::fromUtf8(text); }

// Gives gtest a std::string, so failure messages print the text itself rather than a QString
// object.
std::string show(const QString& text) { return text.toStdString(); }

}  // namespace

// ---- create_processing_outputs ------------------------------------------------------------------

TEST(ProcessingOutputs, NoWordsGiveEmptyWordTextsAndPromptedTextsPassThrough) {
  // Only AI kinds pass: a word-timed kind is always built, and a key that is no kind is dropped.
  const QMap<QString, QString> prompted{{"summary", "  Итог\n"},    {"notes", ""},
                                        {"faq", "Вопрос?"},         {"guide", "Гид"},
                                        {"subtitles", "не отсюда"}, {"chapters?", "нет"}};
  // Only the three non-empty AI texts are expected, kept verbatim with their white space; the
  // empty notes, the "subtitles" key and the unknown "chapters?" key do not appear.
  ProcessingOutputs expected;
  expected[u"summary"] = QStringLiteral("  Итог\n");
  expected[u"faq"] = QStringLiteral("Вопрос?");
  expected[u"guide"] = QStringLiteral("Гид");
  // The three words inputs are an empty array, a null value, and words whose only text is blank or
  // absent; each must give the same outputs.
  for (const Json& words : {Json::array(), Json(), J(R"([{"word": "  "}, {"start": 3}])")}) {
    SCOPED_TRACE(words.dump());
    EXPECT_EQ(create_processing_outputs(words, Json::array(), prompted), expected);
  }
  // Called with words alone, with nothing prompted and no text in the words, the result is an
  // empty map.
  EXPECT_EQ(create_processing_outputs(Json::array()), ProcessingOutputs{});
}

TEST(ProcessingOutputs, SegmentsReachAllThreeBuildersAndCallerWordsStayUntouched) {
  const Json words = J(R"([
    {"word": "Привет,", "start": 0.0, "end": 0.5},
    {"word": "коллеги.", "start": 0.6, "end": 1.1}
  ])");
  // The copy is used to prove the builder leaves the caller's words unchanged while it assigns
  // speakers.
  const Json before = words;
  const ProcessingOutputs out =
      create_processing_outputs(words, J(R"([{"start": 0, "end": 2, "speaker": "SPEAKER_00"}])"));
  EXPECT_EQ(words, before);
  // The segment label SPEAKER_00 is shown as Спикер 1, the subtitle ends at the last word's end of
  // 1.1 s, and the comma and stop stay attached to their words.
  EXPECT_EQ(show(out[u"speakers"]), "# Спикеры\n\n## Спикер 1 [00:00]\nПривет, коллеги.\n");
  EXPECT_EQ(show(out[u"timestamps"]), "# Таймкоды\n\n- [00:00] Привет, коллеги.\n");
  EXPECT_EQ(show(out[u"subtitles"]), "1\n00:00:00,000 --> 00:00:01,100\nПривет, коллеги.\n");
}

TEST(ProcessingOutputs, WordTextIsThePunctuatedFormWhenItHasOne) {
  // Deepgram sends each word twice; the bare form only stands in when the other is missing or blank.
  const struct {
    const char* name;
    const char* words;
    const char* subtitle_text;
  } cases[] = {
      {"both forms",
       R"([{"word":"здравствуйте","punctuated_word":"Здравствуйте,","start":0,"end":0.5,"speaker":0},
           {"word":"сегодня","punctuated_word":"сегодня","start":0.6,"end":1,"speaker":0},
           {"word":"говорим","punctuated_word":" говорим. ","start":1.1,"end":1.5,"speaker":0}])",
       "Здравствуйте, сегодня говорим."},
      {"blank, null or missing punctuated form",
       R"([{"word":"здравствуйте","punctuated_word":" ","start":0,"end":0.5,"speaker":0},
           {"word":"сегодня","punctuated_word":null,"start":0.6,"end":1,"speaker":0},
           {"word":"говорим","start":1.1,"end":1.5,"speaker":0}])",
       "здравствуйте сегодня говорим"},
      {"only the punctuated form", R"([{"punctuated_word":"Да.","start":0,"end":1.5,"speaker":0}])", "Да."},
  };
  // Each case expects the same text in all three outputs; in the first case the padded " говорим.
  // " is trimmed, and in the last case the punctuated form serves alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json words = J(c.words);
    const Json before = words;
    const ProcessingOutputs out = create_processing_outputs(words);
    EXPECT_EQ(words, before);
    // The cue runs from the first word's start, 0, to the last word's end, 1.5.
    EXPECT_EQ(show(out[u"subtitles"]), std::string("1\n00:00:00,000 --> 00:00:01,500\n") + c.subtitle_text + "\n");
    EXPECT_EQ(show(out[u"timestamps"]), std::string("# Таймкоды\n\n- [00:00] ") + c.subtitle_text + "\n");
    EXPECT_EQ(show(out[u"speakers"]), std::string("# Спикеры\n\n## Спикер 1 [00:00]\n") + c.subtitle_text + "\n");
  }
}

// ---- number rule ------------------------------------------------------------------------------

TEST(SafeFloat, ReadsNumbersAndDecimalTextsAndNothingElse) {
  // Only finite JSON numbers and strings that are wholly one decimal number (with optional
  // surrounding Unicode white space) give a value; booleans, null, containers, NaN, infinity,
  // overflow and anything partly numeric read as 0.
  const struct {
    Json value;
    double expected;
  } cases[] = {
      {Json(1.5), 1.5},
      {Json(3), 3.0},
      {Json(-2), -2.0},
      {Json(" 2.5\n"), 2.5},
      {Json("1e3"), 1000.0},
      {Json("1.5E-1"), 0.15},
      {Json("-.5"), -0.5},
      {Json("+4."), 4.0},
      {Json("\u00a012\u3000"), 12.0},             // Unicode white space around it
      {Json("\xd9\xa1\xd9\xa2.\xd9\xa5"), 12.5},  // Arabic-Indic digits ١٢.٥
      {Json(""), 0.0},
      {Json("   "), 0.0},
      {Json("abc"), 0.0},
      {Json("1,5"), 0.0},  // a decimal comma is not a number here
      {Json("1 2"), 0.0},
      {Json("0x10"), 0.0},
      {Json("1e"), 0.0},
      {Json("."), 0.0},
      {Json("nan"), 0.0},
      {Json("inf"), 0.0},
      {Json("1e400"), 0.0},  // overflows: not a usable time
      {Json("12\n\n"), 12.0},
      {Json(true), 0.0},
      {Json(), 0.0},
      {J("[1]"), 0.0},
      {J(R"({"s": 1})"), 0.0},
      {Json(std::numeric_limits<double>::quiet_NaN()), 0.0},
      {Json(std::numeric_limits<double>::infinity()), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // EXPECT_DOUBLE_EQ allows for binary rounding, for example in 0.15 read from "1.5E-1".
    EXPECT_DOUBLE_EQ(_safe_float(c.value), c.expected);
  }
}

// ---- clock and SubRip times -------------------------------------------------------------------

TEST(TimeFormats, ClockAndSubRipTimes) {
  // The clock shows MM:SS under an hour and H:MM:SS from an hour on, with hours at least two
  // digits wide and otherwise unbounded; it truncates seconds, while SubRip rounds to
  // milliseconds, and negatives and NaN become zero. For example, 3661.25 s is 1 h, 1 min and 1.25
  // s, which gives 01:01:01 and 01:01:01,250.
  const struct {
    double seconds;
    const char* clock;
    const char* srt;
  } cases[] = {
      {0.0, "00:00", "00:00:00,000"},
      {59.9, "00:59", "00:00:59,900"},
      {3599.99, "59:59", "00:59:59,990"},
      {3600.0, "01:00:00", "01:00:00,000"},
      {3661.25, "01:01:01", "01:01:01,250"},
      {360000.0, "100:00:00", "100:00:00,000"},
      {-0.5, "00:00", "00:00:00,000"},
      {-3700.0, "00:00", "00:00:00,000"},
      {0.0625, "00:00", "00:00:00,062"},  // exact halves go to the even millisecond
      {0.1875, "00:00", "00:00:00,188"},
      {0.0005, "00:00", "00:00:00,000"},   // 0.5 ms in binary is a hair above or below; either way 0
      {59.9996, "00:59", "00:01:00,000"},  // rounding carries into the minute
      {std::numeric_limits<double>::quiet_NaN(), "00:00", "00:00:00,000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Both formats are checked for each time, so they must agree on clamping and on the hour
    // field's width.
    EXPECT_EQ(show(_format_clock(c.seconds)), c.clock);
    EXPECT_EQ(show(_format_srt_time(c.seconds)), c.srt);
  }
}

TEST(TimeFormats, AbsurdTimesStillGiveWellFormedTexts) {
  // For huge or infinite times only the shape is checked: two or more hour digits, then two-digit
  // minutes and seconds, and three-digit milliseconds for SubRip.
  const QRegularExpression clock(QStringLiteral(R"(^\d{2,}:\d\d:\d\d$)"));
  const QRegularExpression srt(QStringLiteral(R"(^\d{2,}:\d\d:\d\d,\d\d\d$)"));
  for (const double seconds : {1e300, std::numeric_limits<double>::infinity(), 9.3e18}) {
    SCOPED_TRACE(seconds);
    EXPECT_TRUE(clock.match(_format_clock(seconds)).hasMatch()) << show(_format_clock(seconds));
    EXPECT_TRUE(srt.match(_format_srt_time(seconds)).hasMatch()) << show(_format_srt_time(seconds));
  }
}

// ---- text rules -------------------------------------------------------------------------------

TEST(TextRules, JoinAttachesPunctuationToThePreviousWord) {
  // Texts are trimmed of Unicode white space and empty ones are dropped; commas, stops, !, ?, ;
  // and : join the previous word, and a leading comma with no previous word keeps its place with a
  // space after it.
  const struct {
    QStringList texts;
    const char* expected;
  } cases[] = {
      {{"Привет", ",", "коллеги", "."}, "Привет, коллеги."},
      {{" a ", "", "\u3000", "b\n"}, "a b"},
      {{"a", "\u00a0!"}, "a!"},
      {{"a", ";", ":", "?"}, "a;:?"},
      {{"Ну", "…", "и", "—", "всё"}, "Ну … и — всё"},  // other marks keep their space
      {{"a \u2003 ,b"}, "a,b"},                        // also inside one word's text
      {{",", "a"}, ", a"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.join('|').toStdString());
    EXPECT_EQ(show(_join_words(c.texts)), c.expected);
  }
}

TEST(TextRules, LimitCutsAtAWordBoundaryAndEndsWithAFullStop) {
  const QString fifty = QStringLiteral("слово ").repeated(50);
  // Fifty "слово " make 300 code points. Thirty-six words joined by spaces take 36*5+35 = 215 code
  // points, and the stop makes 216. A thirty-seventh word would need 221 before the stop, which is
  // past 220.
  const QString limited = _limit(fifty, 220);
  EXPECT_EQ(limited, QStringLiteral("слово ").repeated(35) + QStringLiteral("слово."));
  EXPECT_EQ(cp_length(limited), 216);
  // A single word longer than the limit is cut inside it to n-1 code points plus the stop: 230 a's
  // become 219 a's and a stop, 220 in all.
  EXPECT_EQ(_limit(QString(230, QLatin1Char('a')), 220), QString(219, QLatin1Char('a')) + QLatin1Char('.'));

  const struct {
    QString text;
    int n;
    const char* expected;
  } cases[] = {
      {"  a \n\u00a0 b  ", 10, "a b"},       // short: only white space tidied
      {"aaaa bbbb", 9, "aaaa bbbb"},         // exactly n: untouched
      {"aaaa bbbb cccc", 10, "aaaa."},       // cut right after "bbbb": that word goes too
      {"aaaa, bbbb cccc", 10, "aaaa."},      // trailing comma removed before the full stop
      {"aa bb;: . cc dd ee", 12, "aa bb."},  // a run of ; : . and spaces removed
      {"aaaaaaaaaaaa", 5, "aaaa."},          // one long word: cut inside it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text));
    const QString result = _limit(c.text, c.n);
    EXPECT_EQ(show(result), c.expected);
    // Every result fits within n code points, the full stop included.
    EXPECT_LE(cp_length(result), c.n);
  }
  // Lengths count code points: five emoji limited to 4 are three emoji and a full stop.
  EXPECT_EQ(_limit(utf8("😀😀😀😀😀"), 4), utf8("😀😀😀."));
}

TEST(TextRules, OnlyAStutterIsDroppedCaseAndPunctuationBlind) {
  // A word is dropped only when the next word is the same word, ignoring case and punctuation,
  // with nothing but white space between them; runs of Unicode white space also become one space.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      // A repeat after a comma or a full stop is speech and stays.
      {"Да, да. Это важно. Нет, нет, нет.", "Да, да. Это важно. Нет, нет, нет."},
      {"Тессеракт, тессеракт, тессеракт. Снова", "Тессеракт, тессеракт, тессеракт. Снова"},
      {"Да, да. Нет нет!", "Да, да. Нет!"},
      // A stutter goes; the repeat's closing mark stays with the word kept.
      {"я я думаю", "я думаю"},
      {"Я я, думаю", "Я, думаю"},
      {"да да да ... да", "да ... да"},
      {"Ёж ЁЖ ёж, ёжик", "Ёж, ёжик"},
      {", , да да", ", , да"},  // marks alone are kept, even twice
      {"a\u00a0\u00a0a\u3000b", "a b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(_remove_repeated_words(utf8(c.text))), c.expected);
  }
}

TEST(TextRules, WrapFillsEveryLineAndDropsOnlyWhatDoesNotFit) {
  // Words are packed greedily into lines of at most chars code points and at most lines lines. A
  // word longer than a line gets a line to itself rather than being split, and whatever does not
  // fit in the last line is dropped. In the first case, "Сегодня мы подробно обсуждаем" is 29 code
  // points; adding " распознавание" would make 43, past 42, so a new line starts there.
  const QString long_word(50, QLatin1Char('x'));
  const struct {
    QString text;
    int chars;
    int lines;
    QStringList expected;
  } cases[] = {
      {"Сегодня мы подробно обсуждаем распознавание речи и субтитры",
       42,
       2,
       {"Сегодня мы подробно обсуждаем", "распознавание речи и субтитры"}},
      {"Короткая строка", 42, 2, {"Короткая строка"}},
      {"", 42, 2, {}},
      {long_word + " a b", 42, 2, {long_word, "a b"}},
      {long_word + " a " + long_word, 42, 2, {long_word, "a"}},
      {"a " + long_word + " b", 42, 2, {"a", long_word}},
      {"aaa bbb ccc ddd eee fff", 7, 3, {"aaa bbb", "ccc ddd", "eee fff"}},
      {"aaa bbb ccc", 7, 1, {"aaa bbb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text));
    EXPECT_EQ(_wrap_text(c.text, c.chars, c.lines), c.expected);
  }
  // Three lines' worth of text: two full lines, the rest left out.
  const QString three_lines = QStringLiteral("слово ").repeated(21);
  // Seven "слово" take 7*5+6 = 41 code points, and an eighth would need 47, so each of the two
  // lines holds seven words and the remaining seven are dropped.
  const QStringList wrapped = _wrap_text(three_lines, 42, 2);
  ASSERT_EQ(wrapped.size(), 2);
  EXPECT_EQ(wrapped[0], QStringLiteral("слово ").repeated(6) + QStringLiteral("слово"));
  EXPECT_EQ(wrapped[1], QStringLiteral("слово ").repeated(6) + QStringLiteral("слово"));
}

TEST(TextRules, SubtitleTextIsLimitedDeduplicatedAndWrapped) {
  // The stutter "Ну ну," becomes "Ну,". The first line "Ну, хорошо. Сегодня мы подробно обсуждаем"
  // is 41 code points, so "распознавание речи" goes to the second line.
  EXPECT_EQ(show(_format_subtitle_text("Ну ну, хорошо. Сегодня мы подробно обсуждаем распознавание речи")),
            "Ну, хорошо. Сегодня мы подробно обсуждаем\nраспознавание речи");
  // "-->" would end the cue text in SubRip: a name or a word holding it shows an arrow.
  EXPECT_EQ(show(_format_subtitle_text("Ведущий --> гость: a-->b")), "Ведущий → гость: a→b");
  // Text that is empty or only white space becomes the placeholder "Текст", so no cue is left
  // without text.
  EXPECT_EQ(show(_format_subtitle_text("")), "Текст");
  EXPECT_EQ(show(_format_subtitle_text(" \n ")), "Текст");
}

// ---- chunks -----------------------------------------------------------------------------------

TEST(WordChunks, LimitsAndMissingEnds) {
  // A chunk closes when another word would pass max_words, or when a word's end minus the chunk's
  // start exceeds seconds; that word then opens the next chunk. In case three, 6.01 - 1 = 5.01 >
  // 5, so "b" starts a chunk at 4. In case two, 6 - 1 = 5 is exactly the limit and stays.
  const struct {
    const char* name;
    const char* words;
    double seconds;
    int max_words;
    std::vector<WordChunk> expected;
  } cases[] = {
      {"ninth word opens a new subtitle",
       R"([{"word":"1","start":0,"end":0.1},{"word":"2","start":0.1,"end":0.2},
           {"word":"3","start":0.2,"end":0.3},{"word":"4","start":0.3,"end":0.4},
           {"word":"5","start":0.4,"end":0.5},{"word":"6","start":0.5,"end":0.6},
           {"word":"7","start":0.6,"end":0.7},{"word":"8","start":0.7,"end":0.8},
           {"word":"9","start":0.8,"end":0.9}])",
       5,
       8,
       {{0.0, 0.8, "1 2 3 4 5 6 7 8"}, {0.8, 0.9, "9"}}},
      {"a span of exactly the limit stays together",
       R"([{"word":"a","start":1,"end":2},{"word":"b","start":4,"end":6}])",
       5,
       8,
       {{1, 6, "a b"}}},
      {"ending past the limit opens a new chunk at that word's start",
       R"([{"word":"a","start":1,"end":2},{"word":"b","start":4,"end":6.01}])",
       5,
       8,
       {{1, 2, "a"}, {4, 6.01, "b"}}},
      {"a single long word stays one chunk",
       R"([{"word":"long","start":0,"end":9},{"word":"next","start":9,"end":9.5}])",
       5,
       8,
       {{0, 9, "long"}, {9, 9.5, "next"}}},
      {"blank words neither count, start nor close a chunk",
       R"([{"word":" ","start":0,"end":0.1},{"word":"a","start":10,"end":11},
           {"word":null,"start":50,"end":60},{"start":20},{"word":"b","start":11,"end":12},
           {"word":"\u3000","start":11.5,"end":99}])",
       5,
       2,
       {{10, 12, "a b"}}},
      {"an absent, null, text or zero end means start + 0.2",
       R"([{"word":"a","start":1},{"word":"b","start":2,"end":null},
           {"word":"c","start":3,"end":"скоро"},{"word":"d","start":4,"end":0}])",
       90,
       1,
       {{1, 1.2, "a"}, {2, 2.2, "b"}, {3, 3.2, "c"}, {4, 4.2, "d"}}},
      {"times given as text are read", R"([{"word":"a","start":"1.5","end":" 2 "}])", 5, 8, {{1.5, 2, "a"}}},
      {"nothing is sorted: the last word gives the end",
       R"([{"word":"later","start":3,"end":4},{"word":"earlier","start":1,"end":2}])",
       5,
       8,
       {{3, 2, "later earlier"}}},
      {"punctuation delivered as words counts as words",
       R"([{"word":"Да","start":0,"end":0.3},{"word":",","start":0.3,"end":0.3},
           {"word":"ну","start":0.4,"end":0.6}])",
       5,
       2,
       {{0, 0.3, "Да,"}, {0.4, 0.6, "ну"}}},
      {"texts are trimmed and joined",
       R"([{"word":" Привет","start":0,"end":0.4},{"word":",\n","start":0.4,"end":0.5},
           {"word":" мир ","start":0.5,"end":0.9}])",
       5,
       8,
       {{0, 0.9, "Привет, мир"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WordChunk> chunks = _word_chunks(J(c.words), c.seconds, c.max_words);
    // Chunk counts are asserted first, so a wrong count stops the case before any index could go
    // out of range.
    ASSERT_EQ(chunks.size(), c.expected.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_DOUBLE_EQ(chunks[i].start, c.expected[i].start) << i;
      EXPECT_DOUBLE_EQ(chunks[i].end, c.expected[i].end) << i;
      EXPECT_EQ(show(chunks[i].text), show(c.expected[i].text)) << i;
    }
  }
  // A JSON object instead of an array gives no chunks.
  EXPECT_TRUE(_word_chunks(J(R"({"word":"a"})"), 5, 8).empty());
}

TEST(WordChunks, ClosingAChunkWithoutAnEndGivesItTheShortDefault) {
  // The last word's end is 0, so the chunk end is that word's start plus 0.2: 1.5 + 0.2 = 1.7. The
  // earlier word's end of 1.5 is not used.
  const WordChunk chunk = _chunk_from_words({{"Привет", 1.0, 1.5}, {",", 1.5, 0.0}});
  EXPECT_DOUBLE_EQ(chunk.start, 1.0);
  EXPECT_DOUBLE_EQ(chunk.end, 1.7);
  EXPECT_EQ(show(chunk.text), "Привет,");
}

// ---- speaker assignment -------------------------------------------------------------------------

TEST(SpeakerAssignment, FirstSegmentHoldingTheMidpointWins) {
  // Each word's midpoint, (start+end)/2 or the start when there is no end, is matched against
  // segments in list order, with both bounds inclusive. A segment label that is missing, empty or
  // null becomes "SPEAKER", and an existing non-empty speaker, 0 included, is kept. In the first
  // case, word 2–3 has midpoint 2.5, which lies on both segments' bound; the first segment wins,
  // giving X.
  const struct {
    const char* name;
    const char* word;
    const char* segments;
    Json expected_speaker;  // null: no "speaker" key afterwards
  } cases[] = {
      {"bounds are inclusive and the first match wins", R"({"word":"w","start":2,"end":3})",
       R"([{"start":0,"end":2.5,"speaker":"X"},{"start":2.5,"end":4,"speaker":"Y"}])", "X"},
      {"the upper bound of the later segment", R"({"word":"w","start":2,"end":3})",
       R"([{"start":0,"end":2.4,"speaker":"X"},{"start":2.5,"end":4,"speaker":"Y"}])", "Y"},
      {"list order beats time order for overlapping turns", R"({"word":"w","start":4,"end":5})",
       R"([{"start":3,"end":10,"speaker":"B"},{"start":0,"end":10,"speaker":"A"}])", "B"},
      {"a turn without a label", R"({"word":"w","start":1,"end":2})", R"([{"start":0,"end":5}])", "SPEAKER"},
      {"an empty label", R"({"word":"w","start":1,"end":2})", R"([{"start":0,"end":5,"speaker":""}])", "SPEAKER"},
      {"a null label", R"({"word":"w","start":1,"end":2})", R"([{"start":0,"end":5,"speaker":null}])", "SPEAKER"},
      {"a numeric label is kept as a number", R"({"word":"w","start":1,"end":2})",
       R"([{"start":0,"end":5,"speaker":0}])", 0},
      {"no end: the midpoint is the start", R"({"word":"w","start":5})",
       R"([{"start":4.9,"end":4.95,"speaker":"X"},{"start":5,"end":6,"speaker":"Y"}])", "Y"},
      {"times as text", R"({"word":"w","start":"1","end":"3"})", R"([{"start":"1.9","end":"2.1","speaker":"X"}])", "X"},
      {"a gap between turns leaves the word alone", R"({"word":"w","start":2,"end":3})",
       R"([{"start":0,"end":2.4,"speaker":"X"},{"start":2.6,"end":4,"speaker":"Y"}])", nullptr},
      {"an existing speaker 0 is kept", R"({"word":"w","start":1,"end":2,"speaker":0})",
       R"([{"start":0,"end":5,"speaker":"X"}])", 0},
      {"an empty speaker is replaced", R"({"word":"w","start":1,"end":2,"speaker":""})",
       R"([{"start":0,"end":5,"speaker":"X"}])", "X"},
      {"a damaged segment is no segment", R"({"word":"w","start":0,"end":0})",
       R"([7, {"start":0,"end":1,"speaker":"X"}])", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json words = Json::array({J(c.word)});
    const Json assigned = _assign_speakers_to_words(words, J(c.segments));
    ASSERT_EQ(assigned.size(), 1u);
    // A null expectation for a word that had no speaker key means no key may be added; otherwise
    // the resulting value is compared, null included.
    if (c.expected_speaker.is_null() && !J(c.word).contains("speaker")) {
      EXPECT_FALSE(assigned[0].contains("speaker")) << assigned.dump();
    } else {
      EXPECT_EQ(assigned[0].value("speaker", Json()), c.expected_speaker) << assigned.dump();
    }
  }
}

TEST(SpeakerAssignment, CopiesKeepEveryOtherKeyInPlaceAndTheInputIsUnchanged) {
  const Json words = J(R"([
    {"word":" Привет","start":0.5,"speaker":null,"end":1.0,"probability":0.93,"extra":{"a":[1,2]}},
    {"word":"мир","start":1.0,"end":1.4,"speaker":"Лектор"},
    "не слово",
    {"word":"тишина","start":30,"end":31}
  ])");
  const Json before = words;
  // The result is a copy. A null speaker is replaced where it stood, so key order is kept; a
  // non-object item passes through, and a word outside every segment is left as it was.
  const Json assigned = _assign_speakers_to_words(words, J(R"([{"start":0,"end":10,"speaker":"SPEAKER_01"}])"));
  EXPECT_EQ(words, before);
  // Comparing dumps checks key order as well as values, which plain JSON equality would not.
  EXPECT_EQ(assigned.dump(), J(R"([
    {"word":" Привет","start":0.5,"speaker":"SPEAKER_01","end":1.0,"probability":0.93,"extra":{"a":[1,2]}},
    {"word":"мир","start":1.0,"end":1.4,"speaker":"Лектор"},
    "не слово",
    {"word":"тишина","start":30,"end":31}
  ])")
                                 .dump());
  // With no segments, either an empty array or null, the words come back unchanged.
  for (const Json& segments : {Json::array(), Json()}) {
    EXPECT_EQ(_assign_speakers_to_words(words, segments), words);
  }
}

// ---- speakers text ------------------------------------------------------------------------------

TEST(SpeakersText, GroupsConsecutiveLabels) {
  // A new heading starts whenever the label differs from the previous labelled word's. Speakers
  // are numbered by first appearance, so 0, 0, 1, 0 gives Спикер 1, 2 and 1. Words with no speaker
  // or an empty one are skipped without closing the group, and "1" and 1 count as the same label.
  // A heading's time is its group's first word's start, 0 when that is missing, even if the word
  // has no text.
  const struct {
    const char* name;
    const char* words;
    const char* expected;
  } cases[] = {
      {"the documented example",
       R"([{"word":"Привет","speaker":0,"start":0.0},{"word":",","speaker":0,"start":0.3},
           {"word":"коллеги","speaker":0,"start":0.4},{"word":".","speaker":0,"start":0.9},
           {"word":"Сегодня","speaker":1,"start":1.2}])",
       "# Спикеры\n\n## Спикер 1 [00:00]\nПривет, коллеги.\n\n## Спикер 2 [00:01]\nСегодня\n"},
      {"Deepgram numbers 0, 0, 1, 0 give three groups",
       R"([{"word":"a","speaker":0,"start":1},{"word":"b","speaker":0,"start":2},
           {"word":"c","speaker":1,"start":3},{"word":"d","speaker":0,"start":4}])",
       "# Спикеры\n\n## Спикер 1 [00:01]\na b\n\n## Спикер 2 [00:03]\nc\n\n## Спикер 1 [00:04]\nd\n"},
      {"a word without a speaker does not interrupt a group",
       R"([{"word":"a","speaker":"A","start":1},{"word":"x","start":2},{"word":"y","speaker":"","start":2},
           {"word":"b","speaker":"A","start":3}])",
       "# Спикеры\n\n## Спикер 1 [00:01]\na b\n"},
      {"a text label and the same number are one label",
       R"([{"word":"a","speaker":"1","start":1},{"word":"b","speaker":1,"start":2}])",
       "# Спикеры\n\n## Спикер 1 [00:01]\na b\n"},
      {"a textless first word gives the time; no 0.2 s default for a missing start",
       R"([{"word":"","speaker":"A","end":5},{"word":"b","speaker":"A","start":3661},
           {"speaker":"B","start":3725.5},{"word":" c ","speaker":"B","start":3726}])",
       "# Спикеры\n\n## Спикер 1 [00:00]\nb\n\n## Спикер 2 [01:02:05]\nc\n"},
      {"a last group without text ends on its heading",
       R"([{"word":"a","speaker":"A","start":1},{"word":" ","speaker":"B","start":2}])",
       "# Спикеры\n\n## Спикер 1 [00:01]\na\n\n## Спикер 2 [00:02]\n"},
      {"no speakers at all", R"([{"word":"a","start":1},{"word":"b","speaker":null}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(_build_speakers(J(c.words))), c.expected);
  }
}

// ---- timestamps and subtitles -------------------------------------------------------------------

TEST(TimestampsText, OneLinePerChunkWithItsClockAndLimitedText) {
  Json words = Json::array();
  // 30 words a second apart: 26 fill the first line, the rest open a second one at 00:26.
  for (int i = 0; i < 30; ++i) words.push_back({{"word", "w" + std::to_string(i)}, {"start", i}, {"end", i + 0.5}});
  // A pause of two minutes, then one very long sentence.
  words.push_back({{"word", QStringLiteral("слово ").repeated(50).toStdString()}, {"start", 150}, {"end", 3700}});
  // "first" holds w0 to w25, the text of the first line. The long word at 150 s is shown as
  // [02:30] and cut by the same 220 code point limit as _limit, leaving 36 words and a stop.
  QStringList first;
  for (int i = 0; i < 26; ++i) first << QStringLiteral("w%1").arg(i);
  const QString expected = QStringLiteral("# Таймкоды\n\n- [00:00] ") + first.join(' ') +
                           QStringLiteral("\n- [00:26] w26 w27 w28 w29\n- [02:30] ") +
                           QStringLiteral("слово ").repeated(35) + QStringLiteral("слово.\n");
  EXPECT_EQ(show(_build_timestamps(words)), show(expected));
  // Words with only blank text give an empty string, not a heading on its own.
  EXPECT_EQ(_build_timestamps(J(R"([{"word":" "}])")), QString());
}

TEST(SubtitlesText, BlocksAreNumberedTimedAndWrapped) {
  // Both words form one cue that ends at the last word's end, 2.7.
  EXPECT_EQ(
      show(_build_srt(J(R"([{"word":"Привет,","start":0,"end":1.2},{"word":"коллеги.","start":1.3,"end":2.7}])"))),
      "1\n00:00:00,000 --> 00:00:02,700\nПривет, коллеги.\n");
  // The eight words of the first sentence fill one cue, so "Да" opens the second cue. There "Да
  // да," loses the stutter and the kept word takes the comma, giving "Да, да.", and the cue ends
  // at the last word's end, 5.2.
  const Json words = J(R"([
    {"word":"Сегодня","start":0.0,"end":0.5},{"word":"мы","start":0.5,"end":0.7},
    {"word":"подробно","start":0.7,"end":1.2},{"word":"обсуждаем","start":1.2,"end":1.8},
    {"word":"распознавание","start":1.8,"end":2.6},{"word":"речи","start":2.6,"end":3.0},
    {"word":"и","start":3.0,"end":3.1},{"word":"субтитры.","start":3.1,"end":3.8},
    {"word":"Да","start":4.5,"end":4.7},{"word":"да,","start":4.7},{"word":"да.","start":5.0,"end":5.2}
  ])");
  EXPECT_EQ(show(_build_srt(words)),
            "1\n00:00:00,000 --> 00:00:03,800\nСегодня мы подробно обсуждаем\nраспознавание речи и субтитры.\n\n"
            "2\n00:00:04,500 --> 00:00:05,200\nДа, да.\n");
  // No words give an empty string rather than an empty cue.
  EXPECT_EQ(_build_srt(Json::array()), QString());
}

// Every word of speech reaches the subtitles: repeats that are speech stay, with their marks.
TEST(SubtitlesText, RepeatsThatAreSpeechKeepEveryWord) {
  // Seven words start 0.4 s apart and last 0.3 s each, so the last one ends at 2.4 + 0.3 = 2.7 and
  // all of them share one cue.
  Json words = Json::array();
  double at = 0;
  for (const char* word : {"Да,", "да.", "Это", "важно.", "Нет,", "нет,", "нет."}) {
    words.push_back({{"word", word}, {"start", at}, {"end", at + 0.3}});
    at += 0.4;
  }
  EXPECT_EQ(show(_build_srt(words)), "1\n00:00:00,000 --> 00:00:02,700\nДа, да. Это важно. Нет, нет, нет.\n");
}

// Cue times by the SubRip and WebVTT rules: a cue ends after it starts (0.2 s at least, not past
// the next cue's start) and cues come in start order, whatever order and times the words had.
TEST(SubtitlesText, CueTimesAreOrderedAndEndAfterTheyStart) {
  // In the first case the chunk's end of 4.8 lies before its start of 5.0, so the cue gets the 0.2
  // s minimum and ends at 5.2. In the third case the change from 1.0 to 7.0 is over 5 s, so "b"
  // opens its own cue, and cue "a" is cut at 1.1 instead of 1.2. In the fourth case the eighth
  // word fills a cue, "раньше" opens another, and the cues are then sorted by start.
  const struct {
    const char* name;
    const char* words;
    const char* expected;
  } cases[] = {
      {"an end before the start",
       R"([{"word":"Конец","start":5.0,"end":4.0},{"word":"раньше","start":4.5,"end":4.6},
           {"word":"начала.","start":4.7,"end":4.8}])",
       "1\n00:00:05,000 --> 00:00:05,200\nКонец раньше начала.\n"},
      {"no duration at all", R"([{"word":"раз","start":6.0,"end":6.0},{"word":"два","start":6.0,"end":6.0}])",
       "1\n00:00:06,000 --> 00:00:06,200\nраз два\n"},
      {"the shortest duration stops at the next cue",
       R"([{"word":"a","start":1.0,"end":1.0},{"word":"b","start":1.1,"end":7.0}])",
       "1\n00:00:01,000 --> 00:00:01,100\na\n\n2\n00:00:01,100 --> 00:00:07,000\nb\n"},
      {"cues out of time order are put in order",
       R"([{"word":"w1","start":20,"end":20.5},{"word":"w2","start":20.5,"end":21},{"word":"w3","start":21,"end":21.5},
           {"word":"w4","start":21.5,"end":22},{"word":"w5","start":22,"end":22.5},{"word":"w6","start":22.5,"end":23},
           {"word":"w7","start":23,"end":23.5},{"word":"w8","start":23.5,"end":24},
           {"word":"раньше","start":10,"end":11}])",
       "1\n00:00:10,000 --> 00:00:11,000\nраньше\n\n2\n00:00:20,000 --> 00:00:24,000\nw1 w2 w3 w4 w5 w6 w7 w8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(_build_srt(J(c.words))), c.expected);
  }
}

// ---- a whole recording ----------------------------------------------------------------------------

namespace {

// Holds one parsed SubRip block: its number, its start and end times as text, and its text lines.
struct Cue {
  int number = 0;
  QString start;
  QString end;
  QStringList lines;
};

// Blocks are split on blank lines. A block with fewer than three non-empty lines (number, times,
// text) is recorded as a test failure and skipped, so malformed output fails the test without
// indexing past the lines.
std::vector<Cue> parse_srt(const QString& srt) {
  std::vector<Cue> cues;
  for (const QString& block : srt.split(QStringLiteral("\n\n"))) {
    const QStringList lines = block.split('\n', Qt::SkipEmptyParts);
    if (lines.size() < 3) {
      ADD_FAILURE() << "short block: " << show(block);
      continue;
    }
    const QStringList times = lines[1].split(QStringLiteral(" --> "));
    // QStringList::value returns an empty string when the arrow is absent, which then fails the
    // time regex later.
    cues.push_back(Cue{lines[0].toInt(), times.value(0), times.value(1), lines.mid(2)});
  }
  return cues;
}

}  // namespace

TEST(WholeRecording, TwoSpeakersInRussianThroughEveryBuilder) {
  const glasopis::testing::Lecture lecture = glasopis::testing::make_lecture();
  const auto& turns = glasopis::testing::lecture_turns();
  // The lecture must be long enough to need many cues and several chunks.
  ASSERT_GT(lecture.words.size(), 300u);
  const Json words_before = lecture.words;
  const QMap<QString, QString> prompted{{"summary", "# Кратко\n\nО распознавании речи."}};

  const ProcessingOutputs out = create_processing_outputs(lecture.words, lecture.segments, prompted);
  EXPECT_EQ(lecture.words, words_before);
  // The prompted summary passes through unchanged, and AI kinds that were not prompted come back
  // empty.
  EXPECT_EQ(out[u"summary"], prompted["summary"]);
  EXPECT_TRUE(out[u"notes"].isEmpty() && out[u"checklist"].isEmpty() && out[u"faq"].isEmpty());

  // Speakers: one group per turn that a segment covers, holding exactly what was said; the cough
  // between two turns has no segment and is left out without splitting anything.
  {
    // The expected speakers text is built from the turns: a heading, the turn text and an empty
    // line for each group, joined with newlines.
    QStringList expected{QStringLiteral("# Спикеры"), QString()};
    // Labels are numbered in order of first appearance, matching the builder's numbering.
    QStringList labels;
    for (const auto& turn : turns) {
      if (!turn.speaker.isEmpty() && !labels.contains(turn.speaker)) labels << turn.speaker;
    }
    QString previous;
    std::size_t first_word = 0;
    for (std::size_t t = 0; t < turns.size(); ++t) {
      std::size_t count = 0;
      // This counts the words of turn t, and first_word advances by that count; it relies on each
      // turn's words lying together and in turn order in lecture.words.
      for (int turn : lecture.turn_of_word) count += turn == static_cast<int>(t);
      // A turn without a speaker, the cough, still advances first_word but neither adds text nor
      // resets previous, so when the same speaker speaks before and after it the two turns merge
      // into one group.
      if (!turns[t].speaker.isEmpty()) {
        const double start = lecture.words[first_word]["start"].get<double>();
        if (turns[t].speaker == previous) {
          // The group's text line is second to last, because every group ends with an empty entry.
          expected[expected.size() - 2] += QLatin1Char(' ') + turns[t].text;
        } else {
          expected
              << QStringLiteral("## Спикер %1 [%2]").arg(labels.indexOf(turns[t].speaker) + 1).arg(_format_clock(start))
              << turns[t].text << QString();
        }
        previous = turns[t].speaker;
      }
      first_word += count;
    }
    // The trailing empty entry is removed so the joined text ends on the last group's text,
    // followed by a single newline.
    expected.removeLast();
    EXPECT_EQ(show(out[u"speakers"]), show(expected.join('\n') + '\n'));
    EXPECT_FALSE(out[u"speakers"].contains(QStringLiteral("Кхм")));
  }

  // Timestamps: every line well formed, in time order, and together they hold every word.
  {
    ASSERT_TRUE(out[u"timestamps"].startsWith(QStringLiteral("# Таймкоды\n\n- [00:00] Добрый день, коллеги.")));
    ASSERT_TRUE(out[u"timestamps"].endsWith('\n'));
    // The pattern accepts only MM:SS, so every line of the lecture must fall under an hour.
    const QRegularExpression line(QStringLiteral(R"(^- \[(\d\d):(\d\d)\] (.+)$)"));
    QStringList texts;
    int previous_seconds = -1;
    // mid(1) skips the "# Таймкоды" heading line.
    for (const QString& l : out[u"timestamps"].split('\n', Qt::SkipEmptyParts).mid(1)) {
      const auto m = line.match(l);
      ASSERT_TRUE(m.hasMatch()) << show(l);
      const int seconds = m.captured(1).toInt() * 60 + m.captured(2).toInt();
      // Line times must strictly increase; two chunks shown with the same second would fail here.
      EXPECT_GT(seconds, previous_seconds);
      previous_seconds = seconds;
      EXPECT_LE(cp_length(m.captured(3)), 220);
      texts << m.captured(3);
    }
    QStringList spoken;
    for (const auto& turn : turns) spoken << turn.text;
    // The line texts joined with spaces must equal all turns' texts joined, the cough included, so
    // no word is lost, doubled or moved.
    EXPECT_EQ(show(texts.join(' ')), show(spoken.join(' ')));
  }

  // Subtitles: numbered from 1, times in order, at most two lines of at most 42 characters.
  const std::vector<Cue> cues = parse_srt(out[u"subtitles"]);
  // At least 41 cues are required, so the per-cue checks below cannot pass on an almost empty
  // file.
  ASSERT_GT(cues.size(), 40u);
  const QRegularExpression time(QStringLiteral(R"(^\d\d:\d\d:\d\d,\d\d\d$)"));
  for (std::size_t i = 0; i < cues.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cues[i].number, static_cast<int>(i) + 1);
    EXPECT_TRUE(time.match(cues[i].start).hasMatch() && time.match(cues[i].end).hasMatch());
    // Times are compared as text; the fixed-width HH:MM:SS,mmm form makes text order match time
    // order.
    EXPECT_LT(cues[i].start, cues[i].end);
    if (i > 0) {
      // Cues must not overlap: each one ends no later than the next one starts.
      EXPECT_LE(cues[i - 1].end, cues[i].start);
    }
    EXPECT_GE(cues[i].lines.size(), 1);
    EXPECT_LE(cues[i].lines.size(), 2);
    for (const QString& l : cues[i].lines) EXPECT_LE(cp_length(l), 42) << show(l);
  }
  // The first cue carries the "Спикер 1: " prefix before the text and wraps at 42 code points onto
  // a second line.
  EXPECT_EQ(show(out[u"subtitles"].left(out[u"subtitles"].indexOf(QStringLiteral("\n\n")))),
            "1\n00:00:00,400 --> 00:00:04,940\nСпикер 1: Добрый день, коллеги. Сегодня мы\nпоговорим о том,");

  // A real subtitle reader takes the file and keeps every cue.
  glasopis::testing::TempDir dir;
  glasopis::testing::write_bytes(dir.file("subtitles.srt"), out[u"subtitles"].toUtf8());
  // ffmpeg must be found on the PATH; its channels are merged so the log shown on failure includes
  // its error output.
  QProcess ffmpeg;
  ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
  ffmpeg.start(QStringLiteral("ffmpeg"),
               {"-hide_banner", "-nostdin", "-y", "-i", dir.file("subtitles.srt"), dir.file("out.vtt")});
  ASSERT_TRUE(ffmpeg.waitForStarted(10000)) << "ffmpeg could not be started";
  ASSERT_TRUE(ffmpeg.waitForFinished(60000));
  const QString log = QString::fromUtf8(ffmpeg.readAll());
  ASSERT_EQ(ffmpeg.exitStatus(), QProcess::NormalExit) << show(log);
  ASSERT_EQ(ffmpeg.exitCode(), 0) << show(log);
  const QString vtt = QString::fromUtf8(glasopis::testing::read_bytes(dir.file("out.vtt")));
  ASSERT_TRUE(vtt.startsWith(QStringLiteral("WEBVTT"))) << show(vtt.left(200));
  // ffmpeg must keep every cue, so the WebVTT file has exactly as many arrows as the parsed SubRip
  // blocks.
  EXPECT_EQ(vtt.count(QStringLiteral(" --> ")), static_cast<qsizetype>(cues.size()));
  // WebVTT times below an hour appear here as MM:SS.mmm, with a full stop before the milliseconds.
  EXPECT_TRUE(vtt.contains(
      QStringLiteral("00:00.400 --> 00:04.940\nСпикер 1: Добрый день, коллеги. Сегодня мы\nпоговорим о том,")))
      << show(vtt.left(300));
  EXPECT_TRUE(vtt.contains(cues.back().lines.join('\n')));
}

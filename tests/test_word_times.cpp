// The one check every engine's word times pass: the rule on a table of words, and the whole way
// through an engine, where a Deepgram answer with impossible times (the shape of Deepgram's
// documented answer, developers.deepgram.com "Pre-recorded audio" response) ends in clean words
// and a message that counts what was dropped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engines/engine.h"
#include "engines/word_times.h"
#include "platform/tools.h"
#include "service/providers.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"

namespace glasopis {
namespace {

using Json = nlohmann::ordered_json;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;

// Start and end are taken as Json, so a case can pass text, null or NaN where a number would go.
Json _word(const char* text, Json start, Json end) { return Json{{"word", text}, {"start", start}, {"end", end}}; }

TEST(WordTimes, ImpossibleTimesAreDroppedAndTheRestKeptInsideTheRecording) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case says what should remain of its word. An empty kept value means the word is dropped.
  const struct {
    const char* name;
    Json word;
    std::optional<std::pair<double, double>> kept;  // nothing: dropped
  } cases[] = {
      {"ordinary", _word("a", 1.0, 1.5), std::pair{1.0, 1.5}},
      {"a hair before the start", _word("b", -0.02, 0.3), std::pair{0.0, 0.3}},
      {"long before the start", _word("c", -5.0, 0.3), std::nullopt},
      {"ends before it starts", _word("d", 5.0, 4.0), std::pair{5.0, 5.0}},
      {"ends a little past the end", _word("e", 59.5, 61.0), std::pair{59.5, 61.0}},
      {"ends far past the end", _word("f", 59.0, 1e300), std::pair{59.0, 62.0}},
      {"starts far past the end", _word("g", 1e300, 1e300), std::nullopt},
      {"starts just past the end", _word("h", 61.5, 61.8), std::pair{61.5, 61.8}},
      {"times as text", _word("i", "2.5", "2.75"), std::pair{2.5, 2.75}},
      {"no end", Json{{"word", "j"}, {"start", 1.0}}, std::nullopt},
      {"not a number", _word("k", "soon", 2.0), std::nullopt},
      {"null", _word("l", nullptr, 2.0), std::nullopt},
      {"not finite", _word("m", nan, 2.0), std::nullopt},
      {"not an object", Json("n"), std::nullopt},
  };
  // All cases go into one array, and every case without a kept value counts as one expected drop
  // (7 of the 14).
  Json words = Json::array();
  int dropped = 0;
  for (const auto& c : cases) {
    words.push_back(c.word);
    dropped += c.kept ? 0 : 1;
  }
  // With a 60-second recording the outer limit is 62: an end of 1e300 is clamped to 62.0, while a
  // start of 1e300 is dropped. A small negative start becomes 0, but -5 is dropped, and an end
  // before its start is moved up to the start.
  const WordTimesCleaned counts = clean_word_times(words, 60.0);
  EXPECT_EQ(counts.dropped, dropped);
  size_t at = 0;
  // Words are edited in place and keep their order, so the kept cases are matched in sequence
  // against what is left of the array.
  for (const auto& c : cases) {
    if (!c.kept) continue;
    SCOPED_TRACE(c.name);
    ASSERT_LT(at, words.size());
    const Json& w = words[at++];
    EXPECT_EQ(w["word"], c.word["word"]);
    EXPECT_DOUBLE_EQ(w["start"].get<double>(), c.kept->first);
    EXPECT_DOUBLE_EQ(w["end"].get<double>(), c.kept->second);
  }
  // No words remain beyond the kept cases.
  EXPECT_EQ(at, words.size());

  // Without a known length only the outer limit holds.
  Json unbounded = Json::array({_word("a", 7200.0, 7201.0), _word("b", 1e300, 1e300)});
  // With no known length, 7200 seconds is still accepted, but 1e300 is past the fixed outer limit
  // and is dropped.
  EXPECT_EQ(clean_word_times(unbounded, std::nullopt).dropped, 1);
  EXPECT_EQ(unbounded.size(), 1u);
  // Nor can an absurd length claimed for the recording lift it.
  Json claimed = Json::array({_word("a", 7200.0, 7201.0), _word("b", 1e299, 1e300)});
  // A claimed length of 1e300 still leaves a start of 1e299 out of bounds.
  EXPECT_EQ(clean_word_times(claimed, 1e300).dropped, 1);
}

// Deepgram keeps every word as it sent it; impossible times must still not reach the job.
TEST(WordTimes, AnEnginesImpossibleTimesNeverReachTheResult) {
  TempDir tmp;
  const QString audio = tmp.file(QStringLiteral("lecture.mp3"));
  testing::make_sine_media(audio, 3.0);
  // Against a three-second recording: -7.5 is dropped, end 0.3 before start 0.5 becomes 0.5, 1e300
  // is dropped, 1.5–2.0 is kept, and the end of 9000000000 is clamped. That leaves three words and
  // two drops.
  const std::string answer = R"({"metadata":{"request_id":"r-1","duration":3.0,"channels":1},
    "results":{"channels":[{"detected_language":"ru","language_confidence":0.9,"alternatives":[{
      "transcript":"раз два три четыре пять","confidence":0.9,
      "words":[{"word":"раз","start":-7.5,"end":0.4,"confidence":0.9,"speaker":0,"punctuated_word":"Раз"},
               {"word":"два","start":0.5,"end":0.3,"confidence":0.9,"speaker":0,"punctuated_word":"два"},
               {"word":"три","start":1e300,"end":1e300,"confidence":0.9,"speaker":0,"punctuated_word":"три"},
               {"word":"четыре","start":1.5,"end":2.0,"confidence":0.9,"speaker":0,"punctuated_word":"четыре"},
               {"word":"пять","start":2.5,"end":9000000000,"confidence":0.9,"speaker":0,"punctuated_word":"пять."}]}]}]}})";
  // The lambda holds `answer` by reference. This is fine because the string outlives the server in
  // this scope.
  LoopbackServer server([&answer](const RecordedRequest&) { return LoopbackReply::json(answer); });
  const ScopedEnv url("DEEPGRAM_API_URL", server.base_qurl().toUtf8());
  const auto settings = testing::make_settings(
      tmp.file(QStringLiteral("root")), {{QStringLiteral("deepgramApiKey"), QStringLiteral("dg-key-123456789")}});
  EngineTools tools = default_engine_tools();
  const std::unique_ptr<TranscriptionEngine> engine = make_engine(QStringLiteral("deepgram"), tools);
  // The cancel flag is never set, so the transcription runs to the end.
  const CancelFlag never{false};
  const TranscriptionResult result = engine->transcribe(audio, *settings, {}, never);
  ASSERT_EQ(result.words.size(), 3u) << result.words.dump();
  EXPECT_EQ(result.words[0]["word"], "два");
  EXPECT_DOUBLE_EQ(result.words[0]["end"].get<double>(), 0.5);
  EXPECT_EQ(result.words[1]["word"], "четыре");
  EXPECT_EQ(result.words[2]["word"], "пять");
  // The runaway end must land within a few seconds of the three-second length.
  EXPECT_LE(result.words[2]["end"].get<double>(), 5.1);
  // The drop count reaches the result as one note, here 2.
  EXPECT_EQ(result.notes, QStringList{QStringLiteral("Слов с невозможным временем отброшено: 2.")});
}

}  // namespace
}  // namespace glasopis

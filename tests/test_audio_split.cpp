// Cutting long recordings into pieces with the real ffmpeg: cuts in pauses, pieces under the
// limit, and times that survive the trip through the pieces.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "engines/openai_transcription.h"
#include "media/audio_split.h"
#include "platform/tools.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/temp_root.h"

namespace glasopis {
namespace {

using Json = nlohmann::ordered_json;
using Stretches = std::vector<std::pair<double, double>>;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::TempDir;

bool _inside_a_word(double t, const Stretches& words) {
  return std::any_of(words.begin(), words.end(), [t](const auto& w) { return t > w.first && t < w.second; });
}

}  // namespace

TEST(AudioSplit, AFileThatFitsIsItsOwnOnlyPiece) {
  TempDir tmp;
  const QString path = tmp.file(QStringLiteral("short.mp3"));
  testing::make_word_pattern_mp3(path, 20.0);
  const std::vector<AudioPiece> pieces =
      split_audio(default_engine_tools().runner, path, tmp.path(), QFileInfo(path).size());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].path, path);
  EXPECT_EQ(pieces[0].offset, 0.0);
  EXPECT_EQ(QDir(tmp.path()).entryList(QDir::Files), QStringList{QStringLiteral("short.mp3")});
}

// Forty minutes of tone "words" in five pieces: every cut lies in a pause, every piece is under
// the limit, and the words a transcriber hears in the pieces, moved by the pieces' offsets and
// joined, keep their times in the recording within 50 ms.
TEST(AudioSplit, FortyMinutesInPiecesKeepEveryWordWhole) {
  TempDir tmp;
  const QString path = tmp.file(QStringLiteral("lecture.mp3"));
  const Stretches words = testing::make_word_pattern_mp3(path, 40 * 60.0);
  const qint64 limit = QFileInfo(path).size() / 4;
  EngineTools tools = default_engine_tools();

  QDir().mkpath(tmp.file(QStringLiteral("pieces")));
  const std::vector<AudioPiece> pieces = split_audio(tools.runner, path, tmp.file(QStringLiteral("pieces")), limit);
  ASSERT_GE(pieces.size(), 5u);
  ASSERT_LE(pieces.size(), 6u);
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(QFileInfo(pieces[i].path).size(), limit);
    if (i == 0) continue;
    EXPECT_NEAR(pieces[i].offset, pieces[i - 1].offset + pieces[i - 1].duration, 0.001);
    EXPECT_FALSE(_inside_a_word(pieces[i].offset, words)) << pieces[i].offset;
  }

  // A transcriber that hears every sounding stretch of a piece as one word.
  LoopbackServer hearing([&](const RecordedRequest& request) {
    const QString piece = tmp.file(QStringLiteral("heard-") + QString::fromStdString(request.form.front().filename));
    testing::write_bytes(piece, QByteArray::fromStdString(request.form_values("file").front()));
    Json heard = Json::array();
    std::string text;
    for (const auto& [start, end] : testing::sounding_stretches(piece)) {
      heard.push_back({{"word", "тон"}, {"start", start}, {"end", end}});
      text += "тон ";
    }
    return LoopbackReply::json(Json{{"text", text}, {"words", heard}}.dump());
  });
  const WhisperApiEndpoint endpoint{QStringLiteral("Whisper-сервер"),
                                    hearing.base_qurl() + QStringLiteral("/v1"),
                                    QString(),
                                    QStringLiteral("whisper-1"),
                                    std::nullopt,
                                    60};
  WhisperApiOptions options;
  options.max_piece_bytes = limit;
  const CancelFlag never{false};
  const TranscriptionResult result = transcribe_whisper_api(path, endpoint, tools, {}, never, options);

  EXPECT_EQ(hearing.request_count(), pieces.size());
  ASSERT_EQ(result.words.size(), words.size());
  double worst = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    worst = std::max({worst, std::fabs(result.words[i]["start"].get<double>() - words[i].first),
                      std::fabs(result.words[i]["end"].get<double>() - words[i].second)});
  }
  EXPECT_LT(worst, 0.05);
}

TEST(AudioSplit, PausesAreFoundWithinTheWindowOnTheRecordingsClock) {
  TempDir tmp;
  const QString path = tmp.file(QStringLiteral("a.mp3"));
  const Stretches words = testing::make_word_pattern_mp3(path, 60.0);
  const auto silences = find_silences(default_engine_tools().runner, path, 20.0, 10.0);
  ASSERT_FALSE(silences.empty());
  for (const auto& [start, end] : silences) {
    EXPECT_GE(start, 20.0);
    EXPECT_LE(end, 30.0);
    EXPECT_GE(end - start, 0.2);
    // A pause lies between words: no word sounds in its middle.
    EXPECT_FALSE(_inside_a_word((start + end) / 2.0, words)) << start << " " << end;
  }
  const AudioFileFacts facts = probe_audio_file(default_engine_tools().runner, path);
  EXPECT_NEAR(facts.duration, 60.0, 0.2);
}

}  // namespace glasopis

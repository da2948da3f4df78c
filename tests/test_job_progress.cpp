// How engine progress becomes the job's message: throttled to one write a second, with the
// final ticks and the return from a download always written.
#include <gtest/gtest.h>

#include "engines/engine.h"
#include "platform/tools.h"
#include "service/job_progress.h"
#include "service/providers.h"

namespace glasopis {
namespace {

EngineProgress download(int percent, qint64 total = 0) {
  EngineProgress p;
  p.stage = EngineProgress::Stage::DownloadingModel;
  p.percent = percent;
  p.bytes_total = total;
  return p;
}

EngineProgress transcribing(int percent) {
  EngineProgress p;
  p.percent = percent;
  return p;
}

TEST(JobProgress, WritesAtMostOnceASecondButNeverDropsTheLastTick) {
  QStringList written;
  qint64 now = 0;
  JobProgress progress([&](const QString& text) { written << text; }, QStringLiteral("large-v3"),
                       [] { return QStringLiteral("работаю"); }, [&] { return now; });
  struct Step {
    qint64 at;
    EngineProgress report;
  };
  const std::vector<Step> steps = {
      {0, download(0, 3 * 1024 * 1024)},       // the first report is always written
      {400, download(40, 3 * 1024 * 1024)},    // too soon
      {1000, download(60, 3 * 1024 * 1024)},   // a second later
      {1100, download(100, 3 * 1024 * 1024)},  // the end of a download is never dropped
      {1150, transcribing(0)},                 // back from the download: the working message again
      {1200, transcribing(0)},                 // already said
      {1300, transcribing(5)},                 // too soon
      {2400, transcribing(50)},
      {2500, transcribing(100)},
  };
  for (const Step& step : steps) {
    now = step.at;
    progress.report(step.report);
  }
  EXPECT_EQ(written, QStringList({QStringLiteral("Скачиваю модель large-v3: 0% из 3.0 МБ"),
                                  QStringLiteral("Скачиваю модель large-v3: 60% из 3.0 МБ"),
                                  QStringLiteral("Скачиваю модель large-v3: 100% из 3.0 МБ"), QStringLiteral("работаю"),
                                  QStringLiteral("Транскрибация Local Whisper: 50%, осталось меньше минуты"),
                                  QStringLiteral("Транскрибация Local Whisper: 100%")}));
}

// A file the model needs besides its own (the speech detector's) is named as it is, not as the model.
TEST(JobProgress, NamesTheFileBeingDownloaded) {
  QStringList written;
  JobProgress progress([&](const QString& text) { written << text; }, QStringLiteral("tiny"),
                       [] { return QStringLiteral("работаю"); }, [] { return qint64(0); });
  EngineProgress model = download(100, 77 * 1024 * 1024);
  model.file_name = QStringLiteral("ggml-tiny.bin");
  progress.report(model);
  EngineProgress vad = download(100, 885'043);
  vad.file_name = QStringLiteral("ggml-silero-v5.1.2.bin");
  progress.report(vad);
  EXPECT_EQ(written, QStringList({QStringLiteral("Скачиваю модель tiny: 100% из 77.0 МБ"),
                                  QStringLiteral("Скачиваю файл ggml-silero-v5.1.2.bin: 100% из 864.3 КБ")}));
}

// A ready message marks a step (a piece sent, a wait begun): it is written as it is, however soon.
TEST(JobProgress, ReadyMessagesAreWrittenAsTheyAre) {
  QStringList written;
  qint64 now = 0;
  JobProgress progress([&](const QString& text) { written << text; }, QStringLiteral("base"),
                       [] { return QStringLiteral("работаю"); }, [&] { return now; });
  EngineProgress piece = transcribing(25);
  piece.message = QStringLiteral("Groq Whisper: готово частей 1 из 4.");
  progress.report(piece);
  now = 100;
  piece.percent = 50;
  piece.message = QStringLiteral("Groq Whisper: готово частей 2 из 4.");
  progress.report(piece);
  now = 200;
  progress.report(transcribing(60));  // a plain tick this soon after still waits its second
  EXPECT_EQ(written, QStringList({QStringLiteral("Groq Whisper: готово частей 1 из 4."),
                                  QStringLiteral("Groq Whisper: готово частей 2 из 4.")}));
}

TEST(JobProgress, WithoutADownloadTheStartSaysNothingNew) {
  QStringList written;
  JobProgress progress([&](const QString& text) { written << text; }, QStringLiteral("base"),
                       [] { return QStringLiteral("работаю"); }, [] { return qint64{0}; });
  progress.report(transcribing(0));
  EXPECT_TRUE(written.isEmpty());
}

// The time left comes from the pace since the transcription began, once 5% is done; a download
// before it does not count.
TEST(JobProgress, TranscriptionAddsTheTimeLeftAndUploadsCountTheirBytes) {
  QStringList written;
  qint64 now = 0;
  JobProgress progress([&](const QString& text) { written << text; }, QStringLiteral("base"),
                       [] { return QStringLiteral("работаю"); }, [&] { return now; });
  EngineProgress upload;
  upload.stage = EngineProgress::Stage::Uploading;
  upload.service = QStringLiteral("Deepgram");
  upload.percent = 45;
  struct Step {
    qint64 at;
    EngineProgress report;
    QString expected;  // empty: nothing written
  };
  const std::vector<Step> steps = {
      {0, upload, QStringLiteral("Отправляю аудио в Deepgram: 45%")},
      {10'000, download(100), QStringLiteral("Скачиваю модель base: 100%")},
      {70'000, transcribing(0), QStringLiteral("работаю")},
      {100'000, transcribing(4), QStringLiteral("Транскрибация Local Whisper: 4%")},
      {130'000, transcribing(5), QStringLiteral("Транскрибация Local Whisper: 5%, осталось ~19 мин")},
      {310'000, transcribing(50), QStringLiteral("Транскрибация Local Whisper: 50%, осталось ~4 мин")},
      {320'000, transcribing(99), QStringLiteral("Транскрибация Local Whisper: 99%, осталось меньше минуты")},
      {330'000, transcribing(100), QStringLiteral("Транскрибация Local Whisper: 100%")},
  };
  for (const Step& step : steps) {
    now = step.at;
    const qsizetype before = written.size();
    progress.report(step.report);
    ASSERT_EQ(written.size(), before + 1) << step.at;
    EXPECT_EQ(written.back(), step.expected) << step.at;
  }
}

TEST(EngineRegistry, EveryActiveProviderHasAnEngineAndNoOtherDoes) {
  for (const ProviderInfo& info : providers()) {
    SCOPED_TRACE(info.id.toStdString());
    EXPECT_EQ(make_engine(info.id, default_engine_tools()) != nullptr, info.active);
  }
  EXPECT_EQ(make_engine(QStringLiteral("no_such_engine"), default_engine_tools()), nullptr);
  ASSERT_NE(find_provider(QStringLiteral("local_whisper")), nullptr);
  EXPECT_TRUE(make_engine(QStringLiteral("local_whisper"), default_engine_tools())->wants_speaker_stage());
  EXPECT_FALSE(make_engine(QStringLiteral("deepgram"), default_engine_tools())->wants_speaker_stage());
}

}  // namespace
}  // namespace glasopis

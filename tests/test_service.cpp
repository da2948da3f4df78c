// The processing service end to end: real SQLite files, the real ffmpeg, a loopback server
// speaking Deepgram's API and a stand-in Whisper worker.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "build_config.h"
#include "core/ai_processing.h"
#include "core/subtitle_translation.h"
#include "core/text.h"
#include "core/time_references.h"
#include "core/timed_words.h"
#include "engines/whisper_models.h"
#include "media/media.h"
#include "platform/http_client.h"
#include "platform/tools.h"
#include "service/sync.h"
#include "support/ai_chat_server.h"
#include "support/deepgram_fixture.h"
#include "support/diarization_worker.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/process_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"
#include "support/whisper_inprocess_fixture.h"

using namespace glasopis;
using namespace glasopis::testing;
using json = nlohmann::ordered_json;

namespace {

// A fresh data folder, a loopback server answering every request with the Deepgram fixture reply,
// settings pointing there and a running service for each test. Members are destroyed in reverse
// order after TearDown, so the service goes before the settings, the environment variable, the
// loopback server and the temporary folder it uses.
class Pipeline : public ::testing::Test {
 protected:
  TempDir tmp;
  // The default reply serves every request; tests that need failures, delays or counting swap it
  // with set_handler.
  LoopbackServer deepgram{[](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); }};
  // Held by pointer so it can be created in SetUp, once the loopback server has its port. It
  // restores the variable when destroyed.
  std::unique_ptr<ScopedEnv> api_url;
  // Replaced by tests that change settings; the new object is then handed to the service with
  // update_settings or used to reopen it.
  std::shared_ptr<const LocalSettings> settings;
  // A pointer so tests can join, reset and reopen the service on the same data folder, as the
  // start-up and lock tests do.
  std::unique_ptr<LocalTranscriberService> service;

  // The data folder; the database, audio cache and exports folders in the settings all derive from
  // it.
  QString root() const { return tmp.file(QStringLiteral("root")); }

  // The API URL variable is set before the settings and the service exist. The key and the
  // local_template text provider come from here, so AI steps stay off unless a fixture changes the
  // provider.
  void SetUp() override {
    api_url = std::make_unique<ScopedEnv>("DEEPGRAM_API_URL", QByteArray(deepgram.base_url().c_str()));
    settings = make_settings(root(), {{QStringLiteral("deepgramApiKey"), QStringLiteral("dg-secret")},
                                      {QStringLiteral("textAiProvider"), QStringLiteral("local_template")}});
    open_service();
  }
  // Joining lets queued and running work finish before members are destroyed. The null check
  // matters: tests reset the service, and a SetUp that skips returns before one is made.
  void TearDown() override {
    if (service) service->join();
  }
  // The write log goes onto the database before the service is built, so every status and message
  // write of every job is recorded, including the first ones.
  void open_service() {
    LocalJobStore store(settings->database_path);
    install_write_log(settings->database_path);
    service = std::make_unique<LocalTranscriberService>(settings, store, shared_default_http_client(),
                                                        shared_default_process_runner());
  }
  // Makes parent folders first, so names like "dir/b.wav" work, then writes a sine tone lasting
  // the given seconds.
  QString media(const QString& name, double seconds = 1.0) {
    const QString path = tmp.file(QStringLiteral("media/") + name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    make_sine_media(path, seconds);
    return path;
  }
  // Waits for the whole queue to drain, follow-up stages included, then reads the job back from
  // the store: add_paths returns only the just-queued snapshot. If no job was made, at() throws
  // and the test fails there.
  LocalJob run_one(const QString& path, const QString& provider) {
    const auto jobs = service->add_paths({path}, provider);
    EXPECT_EQ(jobs.size(), 1u);
    service->wait_idle();
    return service->store().get_job(jobs.at(0).id);
  }
  // The recorded (status, message) pairs for one job, in the order they were written.
  std::vector<std::pair<QString, QString>> writes(const QString& id) {
    std::vector<std::pair<QString, QString>> out;
    for (const auto& w : read_write_log(settings->database_path, id)) out.emplace_back(w.status, w.message);
    return out;
  }
};

using Writes = std::vector<std::pair<QString, QString>>;

}  // namespace

// One Deepgram job end to end: the sequence of writes, the stored transcript, language, words and
// outputs, the cached MP3, the transcript file and the request Deepgram received.
TEST_F(Pipeline, DeepgramJobRunsThroughEveryStatusAndStoresEverything) {
  const QString source = media(QStringLiteral("my talk (final).mp4"));
  const LocalJob job = run_one(source, QStringLiteral("deepgram"));

  // The upload's own percentages depend on how the bytes went; its end is always told.
  Writes written;
  // Only the upload progress lines, which share one prefix followed by a percentage, are dropped;
  // everything else must match exactly.
  for (const auto& write : writes(job.id)) {
    if (!write.second.startsWith(QStringLiteral("Отправляю аудио в Deepgram: "))) written.push_back(write);
  }
  // Five writes in order: extraction, two upload steps, processing with the detected language,
  // then done with the local_template notice as the final message.
  EXPECT_EQ(written, (Writes{{"extracting_audio", "Извлекаю MP3 из исходного файла."},
                             {"transcribing", "Отправляю аудио в Deepgram. Обычно это быстрее локального Whisper."},
                             {"transcribing", "Аудио отправлено в Deepgram, жду ответа."},
                             {"processing", "Язык определен автоматически: ru. Готовлю результаты обработки."},
                             {"done", "Локальный шаблон отключен. Выберите Codex CLI или Ollama для AI-обработки."}}));
  EXPECT_EQ(job.status, QStringLiteral("done"));
  EXPECT_FALSE(job.error.has_value());
  EXPECT_EQ(job.transcript, deepgram_fixture_transcript());
  EXPECT_EQ(job.language.value_or(QString()), QStringLiteral("ru"));
  // The probability comes straight from the fixture reply; EXPECT_DOUBLE_EQ allows only
  // rounding-level difference.
  EXPECT_DOUBLE_EQ(job.language_probability.value_or(0), 0.97);
  EXPECT_EQ(job.words().size(), static_cast<size_t>(kDeepgramFixtureWordCount));
  // The words are stored as a JSON array of objects in the spaced form, with ", " and ": " between
  // items, not the compact form.
  EXPECT_TRUE(job.words_json.startsWith(QStringLiteral("[{\""))) << job.words_json.left(80).toStdString();
  EXPECT_TRUE(job.words_json.contains(QStringLiteral("\", \"start\": "))) << job.words_json.left(200).toStdString();
  EXPECT_FALSE(job.outputs[u"timestamps"].isEmpty());
  EXPECT_FALSE(job.outputs[u"subtitles"].isEmpty());
  EXPECT_FALSE(job.outputs[u"speakers"].isEmpty());  // Deepgram numbers the speakers itself
  EXPECT_TRUE(job.outputs[u"guide"].isEmpty());
  EXPECT_TRUE(job.outputs[u"summary"].isEmpty());
  // Both timings are present, non-negative and rounded to tenths: for 1.3 s, 13.0 is within 1e-9
  // of its rounded value, while 1.34 would give 13.4 and fail.
  for (const auto& seconds : {job.transcription_seconds, job.processing_seconds}) {
    ASSERT_TRUE(seconds.has_value());
    EXPECT_GE(*seconds, 0.0);
    EXPECT_NEAR(*seconds * 10, std::round(*seconds * 10), 1e-9);
  }
  // The MP3 in the audio cache, named after the job.
  ASSERT_TRUE(job.audio_path.has_value());
  // The cached MP3's path is exactly the cache folder joined with safe_audio_name of the job id
  // and source path.
  EXPECT_EQ(*job.audio_path, QDir(settings->audio_cache_dir).filePath(safe_audio_name(job.id, job.source_path)));
  // The extracted MP3 is probed again and must be at 16 kHz.
  EXPECT_EQ(probe_media(*job.audio_path).sample_rate, 16000);
  // The full-transcript file.
  ASSERT_TRUE(job.full_transcript_path.has_value());
  // The transcript file name keeps the source stem with its spaces and parentheses, then the first
  // 8 characters of the job id.
  EXPECT_EQ(QFileInfo(*job.full_transcript_path).fileName(),
            QStringLiteral("my talk (final)-%1-full-transcript.md").arg(job.id.left(8)));
  // The file holds a heading, the source file name, the detected language, a blank line, the
  // trimmed transcript and one closing newline.
  EXPECT_EQ(QString::fromUtf8(glasopis::testing::console_text(read_bytes(*job.full_transcript_path))),
            QStringLiteral("# Полная транскрибация\n\nИсходный файл: my talk (final).mp4\nОпределенный язык: ru\n\n") +
                trim_unicode(deepgram_fixture_transcript()) + QStringLiteral("\n"));
  // Deepgram got the MP3 with the key; the key is nowhere in the job.
  ASSERT_EQ(deepgram.request_count(), 1u);
  // Only one request, made with the key from the settings in a Token authorization header.
  EXPECT_EQ(deepgram.requests()[0].header("Authorization").value_or(""), "Token dg-secret");
  // The request body is byte for byte the cached MP3.
  EXPECT_EQ(QByteArray::fromStdString(deepgram.requests()[0].body), read_bytes(*job.audio_path));
}

// A retry reuses the cached MP3, so extraction is skipped. An ffmpeg that always fails is put
// first on PATH, and the job still ending in done proves ffmpeg was not run.
TEST_F(Pipeline, RetryWithExistingMp3RunsNoFfmpeg) {
  const LocalJob first = run_one(media(QStringLiteral("a.wav")), QStringLiteral("deepgram"));
  ASSERT_EQ(first.status, QStringLiteral("done"));
  // From now on an ffmpeg that only complains stands first on PATH.
  const QString bin = tmp.file(QStringLiteral("bin"));
  // A program named ffmpeg that prints to stderr and exits 1; two script bodies are given to
  // write_program.
  glasopis::testing::write_program(bin, QStringLiteral("ffmpeg"), "echo 'ffmpeg must not run' >&2\nexit 1",
                                   "err ffmpeg must not run\\n\nexit 1");
  // Lasts to the end of the test; the old PATH comes back when it goes out of scope.
  ScopedEnv path("PATH", glasopis::testing::path_with_first(bin));

  // The empty provider argument still sends the retry to Deepgram, as the request count at the end
  // shows.
  const LocalJob reset = service->retry_job(first.id, QString());
  // The returned job is already reset: queued, transcript cleared, words back to an empty array,
  // processing time gone. The audio path and language stay, which is what allows extraction to be
  // skipped.
  EXPECT_EQ(reset.status, QStringLiteral("queued"));
  EXPECT_EQ(reset.message.value_or(QString()), QStringLiteral("Задание снова поставлено в очередь."));
  EXPECT_TRUE(reset.transcript.isEmpty());
  EXPECT_EQ(reset.words_json, QStringLiteral("[]"));
  EXPECT_FALSE(reset.processing_seconds.has_value());
  EXPECT_EQ(reset.audio_path, first.audio_path);
  EXPECT_EQ(reset.language, first.language);
  service->wait_idle();
  const LocalJob again = service->store().get_job(first.id);
  // Done despite the failing ffmpeg; the error, if any, is printed to help diagnose.
  EXPECT_EQ(again.status, QStringLiteral("done")) << again.error.value_or(QString()).toStdString();
  // One request for the first run and one for the retry.
  EXPECT_EQ(deepgram.request_count(), 2u);
}

// A failed retry restores the earlier result with only error, message and update time changed. A
// later successful retry replaces it, and neither leaves a backup behind.
TEST_F(Pipeline, ARetryThatFailsKeepsTheResultAndOneThatSucceedsReplacesIt) {
  const LocalJob first = run_one(media(QStringLiteral("lecture.wav")), QStringLiteral("deepgram"));
  ASSERT_EQ(first.status, QStringLiteral("done"));
  ASSERT_FALSE(first.transcript.isEmpty());

  // The service answers 500 to the paid request of the retry.
  deepgram.set_handler([](const RecordedRequest&) { return LoopbackReply::json(R"({"err_msg": "down"})", 500); });
  // The retry's snapshot has an empty transcript: the earlier result is held aside while the retry
  // runs.
  EXPECT_TRUE(service->retry_job(first.id, QString()).transcript.isEmpty());
  service->wait_idle();
  const LocalJob kept = service->store().get_job(first.id);
  // Every field but error, message and updated_at must equal the first result, the status done
  // included.
  LocalJob expected = first;
  expected.error = QStringLiteral("Deepgram ответил ошибкой HTTP 500 Internal Server Error: down");
  expected.message = QStringLiteral("Повтор не удался, сохранен прежний результат.");
  expected.updated_at = kept.updated_at;
  EXPECT_EQ(kept, expected) << kept.error.value_or(QString()).toStdString();
  // Restoring the earlier result also removes the backup copy.
  EXPECT_FALSE(service->store().has_job_backup(first.id));
  // The restore is the last write the job gets, with status done.
  EXPECT_EQ(writes(first.id).back(), (std::pair<QString, QString>{"done", *expected.message}));

  // A retry that works replaces it and leaves no copy behind.
  deepgram.set_handler([](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); });
  // With the fixture reply back, this retry succeeds.
  service->retry_job(first.id, QString());
  service->wait_idle();
  const LocalJob again = service->store().get_job(first.id);
  EXPECT_EQ(again.status, QStringLiteral("done"));
  EXPECT_FALSE(again.error.has_value());
  EXPECT_EQ(again.transcript, first.transcript);
  // The replaced result is written later than the restored one.
  EXPECT_GT(again.updated_at, kept.updated_at);
  EXPECT_FALSE(service->store().has_job_backup(first.id));
  // Three requests: the first run, the failed retry and the successful one.
  EXPECT_EQ(deepgram.request_count(), 3u);
}

// For a 120-letter Cyrillic stem the 244 bytes are 120 × 2 + 4 for ".wav"; for the ASCII stem, 240
// + 4. The cached MP3 and the transcript file must both exist with names of at most 200 bytes.
TEST_F(Pipeline, ALongFileNameStillGivesFilesTheFileSystemTakes) {
  // 244 bytes each: a name the file system holds, but not with a job id in front of it.
  for (const QString& stem : {QString(120, QChar(0x041B)), QString(240, QLatin1Char('x'))}) {
    const LocalJob job = run_one(media(stem + QStringLiteral(".wav")), QStringLiteral("deepgram"));
    EXPECT_EQ(job.status, QStringLiteral("done")) << job.error.value_or(QString()).toStdString();
    for (const auto& path : {job.audio_path, job.full_transcript_path}) {
      ASSERT_TRUE(path.has_value());
      EXPECT_TRUE(QFileInfo(*path).isFile()) << path->toStdString();
      // The limit is counted in UTF-8 bytes of the bare file name, not in characters.
      EXPECT_LE(QFileInfo(*path).fileName().toUtf8().size(), 200) << path->toStdString();
    }
  }
}

// A job whose transcript file has another name keeps that name on retry: the file is overwritten
// in place and no second file appears.
TEST_F(Pipeline, ARetriedJobKeepsTheNameOfItsTranscriptFile) {
  const LocalJob first = run_one(media(QStringLiteral("Лекция 1.mp4")), QStringLiteral("deepgram"));
  ASSERT_EQ(first.status, QStringLiteral("done"));
  // A file named by the earlier rule, which kept only ASCII letters.
  const QString old_path =
      QDir(settings->exports_dir).filePath(QStringLiteral("1-%1-full-transcript.md").arg(first.id.left(8)));
  // The file is renamed on disk and its new path written to the job, so the retry sees a path the
  // current naming rule would not produce.
  ASSERT_TRUE(QFile::rename(*first.full_transcript_path, old_path));
  service->store().update_job(first.id, {{QStringLiteral("full_transcript_path"), old_path}});

  // Retried with the job's stored provider, passed as an empty string.
  service->retry_job(first.id, QString());
  service->wait_idle();
  const LocalJob again = service->store().get_job(first.id);
  EXPECT_EQ(again.status, QStringLiteral("done")) << again.error.value_or(QString()).toStdString();
  // The stored path is still the renamed one.
  EXPECT_EQ(again.full_transcript_path, std::optional<QString>(old_path));
  // The renamed file now holds the retry's transcript with the Cyrillic source name.
  EXPECT_TRUE(QString::fromUtf8(glasopis::testing::console_text(read_bytes(old_path)))
                  .startsWith(QStringLiteral("# Полная транскрибация\n\nИсходный файл: Лекция 1.mp4\n")));
  // The exports folder holds only that one file, so no file under the current naming was written
  // next to it.
  EXPECT_EQ(QDir(settings->exports_dir).entryList(QDir::Files), QStringList{QFileInfo(old_path).fileName()});
}

// Each failure path leaves an error status and its own text: missing source and MP3, a provider
// with no engine, an empty transcription, and media that ffmpeg cannot read.
TEST_F(Pipeline, FailuresEndInErrorWithTheirTexts) {
  // Source and MP3 both gone.
  const QString gone = media(QStringLiteral("gone.wav"));
  // The first run succeeds and caches an MP3; both it and the source are deleted afterwards, so
  // the retry can use neither.
  const auto jobs = service->add_paths({gone}, QStringLiteral("deepgram"));
  service->wait_idle();
  ASSERT_EQ(jobs.size(), 1u);
  QFile::remove(gone);
  QFile::remove(*service->store().get_job(jobs[0].id).audio_path);
  // Without a result to keep, a failed retry ends in "error" (one with a result is tested above).
  service->store().update_job(
      jobs[0].id, {{QStringLiteral("status"), QStringLiteral("error")}, {QStringLiteral("transcript"), QString()}});
  // With status error and no transcript stored there is no result to restore, so the failed retry
  // ends in error.
  const LocalJob missing = service->retry_job(jobs[0].id, QString());
  service->wait_idle();
  LocalJob j = service->store().get_job(missing.id);
  EXPECT_EQ(j.status, QStringLiteral("error"));
  // The error names the stored source path.
  EXPECT_EQ(j.error.value_or(QString()), QStringLiteral("Файл не найден: ") + j.source_path);
  EXPECT_EQ(j.message.value_or(QString()), QStringLiteral("Обработка остановилась с ошибкой."));
  // Processing time is recorded, but transcription time is not, since the job never got to
  // transcription.
  EXPECT_TRUE(j.processing_seconds.has_value());
  EXPECT_FALSE(j.transcription_seconds.has_value());

  // A provider no engine runs fails once its audio is ready, without claiming to transcribe.
  j = run_one(media(QStringLiteral("b.wav")), QStringLiteral("rev_ai"));
  // The unknown provider is stored as given and fails only after extraction.
  EXPECT_EQ(j.status, QStringLiteral("error"));
  EXPECT_EQ(j.error.value_or(QString()), QStringLiteral("Провайдер пока не подключен: rev_ai"));
  // Only two writes: no transcribing step is written for a provider that cannot run.
  EXPECT_EQ(writes(j.id), (Writes{{"extracting_audio", "Извлекаю MP3 из исходного файла."},
                                  {"error", "Обработка остановилась с ошибкой."}}));

  // Deepgram hears nothing.
  deepgram.set_handler([](const RecordedRequest&) { return LoopbackReply::json(R"({"results": {"channels": []}})"); });
  // The reply's empty channel list leaves no transcript, which counts as a failure.
  j = run_one(media(QStringLiteral("c.wav")), QStringLiteral("deepgram"));
  EXPECT_EQ(j.error.value_or(QString()), QStringLiteral("Модель вернула пустую транскрибацию."));

  // A damaged media file: FFmpeg's own explanation.
  const QString broken = tmp.file(QStringLiteral("media/broken.mp4"));
  // Bytes that are not media, under a video extension.
  write_bytes(broken, "not a video at all");
  j = run_one(broken, QStringLiteral("deepgram"));
  EXPECT_EQ(j.status, QStringLiteral("error"));
  // Only the file name is checked in the ffmpeg text; the rest of its wording is not fixed.
  EXPECT_TRUE(j.error.value_or(QString()).contains(QStringLiteral("broken.mp4")))
      << j.error.value_or(QString()).toStdString();
}

// Blank paths are ignored, a folder expands to its media files sorted by name, non-media files are
// skipped, and jobs are queued in that order.
TEST_F(Pipeline, AddPathsSkipsBlanksUsesDefaultProviderAndQueuesInOrder) {
  // An empty path and a whitespace-only one give no jobs at all.
  EXPECT_TRUE(service->add_paths({QString(), QStringLiteral("  \t")}).empty());
  // b is made before a, so a sorted result shows ordering by name rather than by creation.
  const QString b = media(QStringLiteral("dir/b.wav"));
  const QString a = media(QStringLiteral("dir/a.wav"));
  // A text file in the same folder, which must not become a job.
  write_bytes(tmp.file(QStringLiteral("media/dir/notes.txt")), "x");
  // Default provider from the settings: local_whisper without a worker or engine fails, which
  // is enough to see the provider stored.
  const auto jobs = service->add_paths({tmp.file(QStringLiteral("media/dir")), QString()}, QString());
  // Two jobs: the folder gives a.wav and b.wav, the text file and the blank entry give none.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].original_filename, QStringLiteral("a.wav"));
  EXPECT_EQ(jobs[1].original_filename, QStringLiteral("b.wav"));
  // An empty provider argument takes the default from the settings.
  EXPECT_EQ(jobs[0].provider, QStringLiteral("local_whisper"));
  service->wait_idle();
  // The first write in the whole log belongs to the first job, so it was started first.
  const auto log = read_write_log(settings->database_path);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().job_id, jobs[0].id);
  // The paths are kept only to create the files.
  Q_UNUSED(a);
  Q_UNUSED(b);
}

// Deleting a waiting job keeps it from ever starting; deleting a running one keeps it deleted
// after its work ends; the queue carries on with the rest.
TEST_F(Pipeline, JobsDeletedWhileWaitingOrRunning) {
  // One cloud job at a time, so that the second one is still waiting in the queue.
  service->update_settings(std::make_shared<const LocalSettings>(
      settings->save_updates({{QStringLiteral("cloudJobsAtOnce"), QStringLiteral("1")}})));
  // Holds each Deepgram request until release, counting arrivals, so the first job stays in its
  // upload.
  HeldDeepgram held;
  deepgram.set_handler(held.handler());
  const QString first = media(QStringLiteral("1.wav"));
  const QString second = media(QStringLiteral("2.wav"));
  const QString third = media(QStringLiteral("3.wav"));
  const auto jobs = service->add_paths({first, second, third}, QStringLiteral("deepgram"));
  ASSERT_EQ(jobs.size(), 3u);
  // The first request has arrived, so the first job is running and the limit of one keeps the
  // second waiting.
  ASSERT_TRUE(eventually([&] { return held.arrived.load() > 0; }));
  // The first job is running (waiting for Deepgram), the second waits in the queue.
  service->store().delete_jobs_completely({jobs[0].id, jobs[1].id});
  // Lets the held request answer only after both jobs are gone from the store.
  held.release();
  service->wait_idle();
  // The waiting job wrote nothing at all, so it never began.
  EXPECT_TRUE(read_write_log(settings->database_path, jobs[1].id).empty());
  // The third job still runs to done.
  EXPECT_EQ(service->store().get_job(jobs[2].id).status, QStringLiteral("done"));
  // The running job's end does not recreate its record.
  EXPECT_THROW(service->store().get_job(jobs[0].id), JobNotFoundError);
}

// Cloud jobs run several at once, up to cloudJobsAtOnce (3 unless set): the fourth request only
// arrives once one of the first three is answered.
TEST_F(Pipeline, CloudJobsRunUpToTheirLimitAtOnce) {
  // State shared by the handler threads, guarded by the mutex.
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0;
  int most = 0;
  // Each request raises the in-flight count, keeps its highest value and waits until three have
  // been seen at once. With a limit of 2 the wait would time out after 20 s and the maximum would
  // stay 2; with 4 it would reach 4.
  deepgram.set_handler([&](const RecordedRequest&) {
    std::unique_lock lock(m);
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // Held until three are in, so the count shows what the service allows; the wait is a guard.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return most >= 3; });
    // Decremented before replying, so a later request finds room freed.
    --in_flight;
    return LoopbackReply::json(deepgram_fixture_json());
  });
  QStringList paths;
  // Five jobs, two more than the limit, so queued requests must wait.
  for (int i = 0; i < 5; ++i) paths << media(QStringLiteral("%1.wav").arg(i));
  const auto jobs = service->add_paths(paths, QStringLiteral("deepgram"));
  service->wait_idle();
  // Never more than three requests were in flight at once.
  EXPECT_EQ(most, 3);
  for (const LocalJob& job : jobs) EXPECT_EQ(service->store().get_job(job.id).status, QStringLiteral("done"));
}

// A local Whisper job through the worker script found in the data folder, run by the python under
// its .venv. The script ignores the audio and writes a fixed result.
TEST_F(Pipeline, LocalWhisperWorkerJob) {
  if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  // The .venv/bin folder must exist before the interpreter link can be made in it.
  QDir().mkpath(root() + QStringLiteral("/.venv/bin"));
  // Prefers /usr/bin/python3 and otherwise searches PATH.
  QString python = QStringLiteral("/usr/bin/python3");
  if (!QFileInfo::exists(python)) python = QStandardPaths::findExecutable(QStringLiteral("python3"));
  ASSERT_TRUE(QFile::link(python, root() + QStringLiteral("/.venv/bin/python")));
  // The script writes its JSON to the path that follows --output-json in its arguments;
  // ensure_ascii=False keeps the Cyrillic as UTF-8.
  write_bytes(root() + QStringLiteral("/whisper_worker.py"),
              "import json, sys\n"
              "out = sys.argv[sys.argv.index('--output-json') + 1]\n"
              "json.dump({'transcript': ' Привет, мир. ', 'language': 'ru', 'language_probability': 0.5,\n"
              "           'words': [{'word': 'Привет,', 'start': 0.0, 'end': 0.5}, {'word': 'мир.', 'start': 0.6, "
              "'end': 0.9}]},\n"
              "          open(out, 'w', encoding='utf-8'), ensure_ascii=False)\n");
  const LocalJob job = run_one(media(QStringLiteral("Лекция 1.mp4")), QStringLiteral("local_whisper"));
  EXPECT_EQ(job.status, QStringLiteral("done")) << job.error.value_or(QString()).toStdString();
  // The transcript is stored as the worker gave it, spaces at both ends included.
  EXPECT_EQ(job.transcript, QStringLiteral(" Привет, мир. "));
  // The words are stored in the same spaced JSON form as Deepgram words.
  EXPECT_EQ(
      job.words_json,
      QStringLiteral(R"([{"word": "Привет,", "start": 0.0, "end": 0.5}, {"word": "мир.", "start": 0.6, "end": 0.9}])"));
  // The Cyrillic stem and its space stay in the transcript file name.
  EXPECT_EQ(QFileInfo(*job.full_transcript_path).fileName(),
            QStringLiteral("Лекция 1-%1-full-transcript.md").arg(job.id.left(8)));
  // The file ends with the trimmed transcript and one newline.
  EXPECT_TRUE(QString::fromUtf8(read_bytes(*job.full_transcript_path)).endsWith(QStringLiteral("\n\nПривет, мир.\n")));
  // The second write tells the device and compute type the run uses.
  EXPECT_EQ(writes(job.id).at(1).second,
            QStringLiteral(
                "Скачивание модели и транскрибация Local Whisper могут идти долго. Режим: cpu, вычисления: int8."));
  // Handed to the speaker stage after "done": it clears and then rebuilds the speakers view.
  const auto log = writes(job.id);
  // At least six writes, with done at the fourth and again at the end, after the speaker stage.
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[3].first, QStringLiteral("done"));
  EXPECT_EQ(log.back().first, QStringLiteral("done"));
}

namespace {

// The error and message every stopped job must carry.
const QString kStoppedError = QStringLiteral("Остановлено пользователем.");
const QString kStoppedMessage = QStringLiteral("Обработка остановлена.");

}  // namespace

// Stopping a job while ffmpeg extracts kills that ffmpeg, removes its partial output and marks the
// job stopped, with no request sent to Deepgram.
TEST_F(Pipeline, StoppingDuringFfmpegKillsItAndMarksTheJob) {
  // Sixty seconds of audio, so extraction is still running when the stop comes.
  const QString source = media(QStringLiteral("long.wav"), 60.0);
  const QString bin = tmp.file(QStringLiteral("bin"));
  const QString pid_file = tmp.file(QStringLiteral("ffmpeg.pid"));
  // The slow ffmpeg writes its process id to pid_file; the test uses it to wait for it and then
  // check it is gone.
  write_slow_ffmpeg(bin, pid_file);
  ScopedEnv path("PATH", glasopis::testing::path_with_first(bin));

  const auto jobs = service->add_paths({source}, QStringLiteral("deepgram"));
  // Waits until the fake ffmpeg has written its process id, proving it started.
  ASSERT_TRUE(eventually([&] { return !read_bytes(pid_file).trimmed().isEmpty(); }));
  const qint64 ffmpeg = read_bytes(pid_file).trimmed().toLongLong();
  // Stopped while ffmpeg still runs.
  service->stop_job(jobs[0].id);
  service->wait_idle();

  const LocalJob job = service->store().get_job(jobs[0].id);
  EXPECT_EQ(job.status, QStringLiteral("error"));
  EXPECT_EQ(job.error.value_or(QString()), kStoppedError);
  EXPECT_EQ(job.message.value_or(QString()), kStoppedMessage);
  // The ffmpeg process no longer exists after the stop.
  EXPECT_TRUE(process_gone(ffmpeg));
  // What FFmpeg had begun is gone with it; nothing reached Deepgram.
  EXPECT_TRUE(QDir(settings->audio_cache_dir).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(deepgram.request_count(), 0u);
}

// Two cloud jobs run side by side; stopping both while the first upload is held ends each with the
// stop texts and an empty transcript.
TEST_F(Pipeline, StoppingTwoJobsOfTheCloudLaneWhileDeepgramHoldsItsAnswer) {
  HeldDeepgram held;
  deepgram.set_handler(held.handler());
  const auto jobs =
      service->add_paths({media(QStringLiteral("1.wav")), media(QStringLiteral("2.wav"))}, QStringLiteral("deepgram"));
  ASSERT_EQ(jobs.size(), 2u);
  // At least one request is held, so stops reach a job during its upload.
  ASSERT_TRUE(eventually([&] { return held.arrived.load() >= 1; }));

  // Cloud jobs run side by side: each is stopped wherever it is, its upload abandoned while
  // Deepgram still holds the answer back.
  for (const LocalJob& job : jobs) service->stop_job(job.id);
  service->wait_idle();
  for (const LocalJob& job : jobs) {
    const LocalJob stopped = service->store().get_job(job.id);
    EXPECT_EQ(stopped.status, QStringLiteral("error"));
    EXPECT_EQ(stopped.error.value_or(QString()), kStoppedError);
    EXPECT_EQ(stopped.message.value_or(QString()), kStoppedMessage);
    EXPECT_TRUE(stopped.transcript.isEmpty());
    // The stop message is each job's last write.
    EXPECT_EQ(writes(job.id).back(), (std::pair<QString, QString>{"error", kStoppedMessage}));
  }
  // Releases the held handler after both jobs are over.
  held.release();
  // Stopping a finished job changes nothing.
  const LocalJob running = service->store().get_job(jobs[0].id);
  // stop_job returns the job unchanged, equal to what the store holds.
  EXPECT_EQ(service->stop_job(jobs[0].id), running);
}

// A retry stopped during its upload puts the earlier result back, like a failed retry, with the
// stop error.
TEST_F(Pipeline, AStoppedRetryGetsItsResultBack) {
  const LocalJob first = run_one(media(QStringLiteral("a.wav")), QStringLiteral("deepgram"));
  ASSERT_EQ(first.status, QStringLiteral("done"));
  HeldDeepgram held;
  deepgram.set_handler(held.handler());
  service->retry_job(first.id, QString());
  // Exactly one request held: the retry's own, counted by a fresh HeldDeepgram.
  ASSERT_TRUE(eventually([&] { return held.arrived.load() == 1; }));
  service->stop_job(first.id);
  service->wait_idle();
  held.release();
  const LocalJob kept = service->store().get_job(first.id);
  // Done again, with transcript and subtitles as before, the stop text as the error and the
  // kept-result message.
  EXPECT_EQ(kept.status, QStringLiteral("done"));
  EXPECT_EQ(kept.transcript, first.transcript);
  EXPECT_EQ(kept.outputs[u"subtitles"], first.outputs[u"subtitles"]);
  EXPECT_EQ(kept.error.value_or(QString()), kStoppedError);
  EXPECT_EQ(kept.message.value_or(QString()), QStringLiteral("Повтор не удался, сохранен прежний результат."));
}

#if GLASOPIS_WITH_WHISPER
// Whisper in process with the random-weight test model. A job cut short after the first phrase
// (its one stored segment, in a language the model would not pick itself) continues: the
// result begins with that segment, every new word comes after it, and the segments are gone
// once the transcript holds them. A retry of the same job starts over and clears them.
TEST_F(Pipeline, LocalWhisperJobContinuesAfterItsStoredSegmentsAndARetryStartsOver) {
  // Needs python only for the model-making step below.
  if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  const QString models = tmp.file(QStringLiteral("models"));
  QDir().mkpath(models);
  const QString model = models + QStringLiteral("/ggml-test.bin");
  // Both the speech model and the VAD model are written into the models folder the settings will
  // name.
  make_whisper_test_model(QStringLiteral("whisper"), model);
  make_whisper_test_model(QStringLiteral("vad"), models + QLatin1Char('/') + QString::fromLatin1(kWhisperVadFileName));
  // The service is joined and dropped, the settings saved with the models folder and model path,
  // and a new service opened with them.
  service->join();
  service.reset();
  settings = std::make_shared<const LocalSettings>(
      settings->save_updates({{QStringLiteral("modelsDir"), models}, {QStringLiteral("whisperModel"), model}}));
  open_service();
  // An MP3 of speech; first_end marks where its first phrase ends and is used as the cut.
  const SpeechSample speech = make_speech_mp3(tmp.path(), 2.0, 3);

  // Created directly in the store, so nothing is queued until a case starts it.
  const LocalJob job = service->store().create_job(speech.path, QStringLiteral("local_whisper"));
  const double cut = speech.first_end;
  // One stored segment from 0 to the cut with two words and a language of its own.
  const JobSegment stored{0.0, cut,
                          QStringLiteral(R"({"text": "Сохранённое начало.", "words": [)"
                                         R"({"word": "Сохранённое", "start": 0.2, "end": 0.9}, )"
                                         R"({"word": "начало.", "start": 1.0, "end": 1.5}], )"
                                         R"("language": "uk", "language_probability": 0.75})")};
  // Each case names its start call and whether the stored segment must lead the result.
  struct Case {
    const char* name;
    std::function<void()> start;
    bool continues;
  };
  // Both cases run on the same job, resumed first, then retried.
  const Case cases[] = {
      {"continued", [&] { service->resume_job(job.id); }, true},
      {"retried", [&] { service->retry_job(job.id); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before each case the job is set back to error with exactly the one stored segment, so both
    // start from the same state.
    service->store().update_job(job.id, {{"status", "error"}, {"error", "Обработка прервана."}});
    service->store().clear_job_segments(job.id);
    service->store().append_job_segments(job.id, {stored});
    c.start();
    service->wait_idle();
    const LocalJob after = service->store().get_job(job.id);
    ASSERT_EQ(after.status, QStringLiteral("done")) << after.error.value_or(QString()).toStdString();
    // After done the stored segments are gone in both cases.
    EXPECT_TRUE(service->store().job_segments(job.id).empty());
    const json words = after.words();
    // At least three words: the two stored ones plus at least one new.
    ASSERT_GE(words.size(), 3u);
    // Only a resumed job begins with the stored text and its first word.
    EXPECT_EQ(after.transcript.startsWith(QStringLiteral("Сохранённое начало. ")), c.continues);
    EXPECT_EQ(words[0].at("word") == "Сохранённое", c.continues);
    // The checks that follow hold only for the resumed job.
    if (!c.continues) continue;
    // The stored segment's language wins over any language the model detects.
    EXPECT_EQ(after.language, std::optional<QString>(QStringLiteral("uk")));
    // From the third word on, every word starts at or after the cut, the first two being the
    // stored ones.
    for (std::size_t i = 2; i < words.size(); ++i)
      EXPECT_GE(words[i].at("start").get<double>(), cut) << words[i].dump();
  }
  // Each run's speed is kept for the next expected time, per model.
  EXPECT_GT(service->store().transcription_speed(model).value_or(0.0), 0.0);
  EXPECT_FALSE(service->store().transcription_speed(QStringLiteral("large-v3")).has_value());
}
#endif

// On opening, jobs left in a running status turn into errors; a local Whisper job with stored
// segments gets its own message and keeps them for resuming; finished jobs stay.
TEST_F(Pipeline, StartUpMarksInterruptedJobsFailed) {
  // The service is stopped so the store can be edited with no service running.
  service->join();
  service.reset();
  // A store of its own on the same database, usable while no service is open.
  LocalJobStore store(settings->database_path);
  // Three jobs: a Deepgram job left transcribing, a finished job, and a local Whisper job left
  // transcribing with one 30 s segment.
  const LocalJob running = store.create_job(tmp.file(QStringLiteral("x.wav")), QStringLiteral("deepgram"));
  store.update_job(running.id, {{QStringLiteral("status"), QStringLiteral("transcribing")}});
  const LocalJob finished = store.create_job(tmp.file(QStringLiteral("y.wav")), QStringLiteral("deepgram"));
  store.update_job(finished.id, {{QStringLiteral("status"), QStringLiteral("done")}});
  const LocalJob halfway = store.create_job(tmp.file(QStringLiteral("z.wav")), QStringLiteral("local_whisper"));
  store.update_job(halfway.id, {{QStringLiteral("status"), QStringLiteral("transcribing")}});
  store.append_job_segments(halfway.id, {{0.0, 30.0, QStringLiteral(R"({"text": "Начало.", "words": []})")}});
  // Opening the service again runs the start-up marking.
  open_service();
  EXPECT_EQ(store.get_job(running.id).status, QStringLiteral("error"));
  EXPECT_EQ(store.get_job(halfway.id).status, QStringLiteral("error"));
  EXPECT_EQ(store.get_job(halfway.id).message,
            std::optional<QString>(QStringLiteral("Предыдущая обработка была прервана. Нажмите «Продолжить», чтобы "
                                                  "продолжить с места остановки, или «Повторить через Whisper», чтобы "
                                                  "начать заново.")));
  // For the interrupted job with segments the message and the error are the same text.
  EXPECT_EQ(store.get_job(halfway.id).message, store.get_job(halfway.id).error);
  // Its one segment is kept.
  EXPECT_EQ(store.job_segments(halfway.id).size(), 1u);
  // The Deepgram job gets a different message, since it has no segments to continue from.
  EXPECT_NE(store.get_job(running.id).message, store.get_job(halfway.id).message);
  EXPECT_EQ(store.get_job(finished.id).status, QStringLiteral("done"));
}

// A second service on the same data folder is refused while the first runs, the first keeps
// working, and a lock file left by a dead process is taken over.
TEST_F(Pipeline, OneServicePerDataFolder) {
  // Building the second service must throw ServiceLockedError; reaching the next line is a
  // failure.
  try {
    LocalTranscriberService second(settings, LocalJobStore(settings->database_path), shared_default_http_client(),
                                   shared_default_process_runner());
    ADD_FAILURE() << "a second service started on the same data folder";
  } catch (const ServiceLockedError& e) {
    // The message begins with the notice that the program already runs with this data folder.
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Гласопис уже запущен с этой папкой данных"))) << e.what();
  }
  // The first one's running state is untouched: a job still runs to the end.
  EXPECT_EQ(run_one(media(QStringLiteral("d.wav")), QStringLiteral("deepgram")).status, QStringLiteral("done"));

#ifndef Q_OS_WIN
  // A lock left by a process that no longer exists is taken over. (Qt on Windows judges a lock by
  // more than these lines; a lock a killed program really left is taken over there too, see
  // Cli.AnFfmpegStartedByAKilledProgramEndsWithIt.)
  service->join();
  // The service must be gone so its own lock is released before a stale one is written.
  service.reset();
  // The lock file gets a process id, a program name and this machine's host name, one per line.
  write_bytes(service_lock_path(*settings),
              QStringLiteral("999999\nglasopis\n%1\n").arg(QSysInfo::machineHostName()).toUtf8());
  // Opening must take the lock over instead of throwing.
  EXPECT_NO_THROW(open_service());
#endif
}

// Right after starting the timer the value is non-negative and already rounded to tenths.
TEST(ServiceHelpers, ElapsedSeconds) {
  QElapsedTimer t;
  t.start();
  const double s = _elapsed_seconds(t);
  EXPECT_GE(s, 0.0);
  EXPECT_NEAR(s * 10, std::round(s * 10), 1e-9);
}

namespace {

class SpeakerStage : public Pipeline {
 protected:
  QString audio;
  void SetUp() override {
    // Skips before Pipeline::SetUp, so no service exists; TearDown's null check covers it.
    if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
    Pipeline::SetUp();
    // Settings with a Hugging Face token, handed to the running service.
    settings = make_settings(root(), {{QStringLiteral("huggingFaceToken"), QStringLiteral("hf_test_token")}});
    service->update_settings(settings);
    // Placeholder bytes: the worker script never reads them, only the file's existence matters.
    audio = tmp.file(QStringLiteral("cache/a.mp3"));
    write_bytes(audio, "mp3 bytes");
    install_worker_interpreter(root());
    // Each run leaves a mark, waits a little so the test sees the stage in progress, then
    // answers with two speaker turns.
    install_worker_script(root(),
                          "import json, sys, time, os\n"
                          "open(os.path.join(os.path.dirname(sys.argv[0]), 'runs.txt'), 'a').write('run\\n')\n"
                          "time.sleep(0.3)\n"
                          "print('loading pipeline')\n"
                          "print(json.dumps({'segments': [{'start': 0.0, 'end': 1.0, 'speaker': 'SPEAKER_00'},\n"
                          "                               {'start': 1.0, 'end': 2.0, 'speaker': 'SPEAKER_01'}]}))\n");
  }
  // Creates a job and marks it done with the given transcript, audio path and words, plus an old
  // speakers view, so tests see whether it is cleared. The default words, 0.1–0.5 and 1.2–1.6 s,
  // fall one into each of the script's turns.
  LocalJob make_job(
      const QString& transcript, const std::optional<QString>& audio_path,
      const QString& words_json = QStringLiteral(
          R"([{"word": "Привет", "start": 0.1, "end": 0.5}, {"word": "пока", "start": 1.2, "end": 1.6}])")) {
    const LocalJob job =
        service->store().create_job(tmp.file(QStringLiteral("src.wav")), QStringLiteral("local_whisper"));
    return service->store().update_job(job.id, {{QStringLiteral("status"), QStringLiteral("done")},
                                                {QStringLiteral("transcript"), transcript},
                                                {QStringLiteral("audio_path"), audio_path},
                                                {QStringLiteral("words_json"), words_json},
                                                {QStringLiteral("speakers"), QStringLiteral("old view")},
                                                {QStringLiteral("message"), QStringLiteral("Готово.")}});
  }
  // How many times the worker has run so far, counted by the marks in runs.txt.
  int runs() const {
    return QString::fromUtf8(read_bytes(root() + QStringLiteral("/runs.txt"))).count(QStringLiteral("run"));
  }
};

}  // namespace

// Refused requests write their message on the job at once and run no worker; an unknown job id
// throws.
TEST_F(SpeakerStage, RefusalsWriteTheirMessageAndQueueNothing) {
  // A transcript of only whitespace counts as none; the old speakers view stays.
  LocalJob j = service->start_speaker_diarization(make_job(QStringLiteral(" \n "), audio).id);
  EXPECT_EQ(j.message.value_or(QString()), QStringLiteral("Сначала нужна готовая транскрибация."));
  EXPECT_EQ(j.outputs[u"speakers"], QStringLiteral("old view"));
  // The audio path points at a file that does not exist.
  j = service->start_speaker_diarization(
      make_job(QStringLiteral("Привет пока"), tmp.file(QStringLiteral("gone.mp3"))).id);
  EXPECT_EQ(j.message.value_or(QString()), QStringLiteral("Аудио для разделения спикеров не найдено."));
  // Here the old speakers view is cleared.
  EXPECT_EQ(j.outputs[u"speakers"], QString());
  // Even after the queue drains the worker has not run.
  service->wait_idle();
  EXPECT_EQ(runs(), 0);
  EXPECT_THROW(service->start_speaker_diarization(QStringLiteral("no-such-job")), JobNotFoundError);
}

// Starting clears the speakers view at once without touching status or message; once the worker
// answers, the view shows two speakers and the words carry their labels.
TEST_F(SpeakerStage, ClearsTheViewAtOnceAndRebuildsItLater) {
  const LocalJob job = make_job(QStringLiteral("Привет пока"), audio);
  // The returned job and the stored one both already have an empty view.
  const LocalJob started = service->start_speaker_diarization(job.id);
  EXPECT_EQ(started.outputs[u"speakers"], QString());
  EXPECT_EQ(started.status, QStringLiteral("done"));
  EXPECT_EQ(started.message, job.message);
  EXPECT_EQ(service->store().get_job(job.id).outputs[u"speakers"], QString());
  service->wait_idle();
  const LocalJob after = service->store().get_job(job.id);
  EXPECT_TRUE(after.outputs[u"speakers"].contains(QStringLiteral("## Спикер 1 [")))
      << after.outputs[u"speakers"].toStdString();
  EXPECT_TRUE(after.outputs[u"speakers"].contains(QStringLiteral("## Спикер 2 [")))
      << after.outputs[u"speakers"].toStdString();
  EXPECT_EQ(after.message, job.message);
  // The timestamps view is the same as before the stage.
  EXPECT_EQ(after.outputs[u"timestamps"],
            job.outputs[u"timestamps"]);  // the speakers go into the words, views and subtitles only
  // The words gain the worker's labels, one per turn.
  EXPECT_EQ(speaker_labels(after.words()), QStringList({"SPEAKER_00", "SPEAKER_01"}));
}

// The stage that made no turns says why on the job, where the window announces it.
TEST_F(SpeakerStage, NoTurnsTellWhyInTheMessage) {
  // The token is blanked and the new settings handed to the service.
  settings =
      std::make_shared<const LocalSettings>(settings->save_updates({{QStringLiteral("huggingFaceToken"), QString()}}));
  service->update_settings(settings);
  const LocalJob job = make_job(QStringLiteral("Привет пока"), audio);
  service->start_speaker_diarization(job.id);
  service->wait_idle();
  const LocalJob after = service->store().get_job(job.id);
  EXPECT_EQ(after.message.value_or(QString()),
            QStringLiteral("Локальное разделение по спикерам не выполнено: в настройках не задан токен Hugging Face "
                           "для pyannote.audio."));
  EXPECT_EQ(after.status, QStringLiteral("done"));
  // The worker never ran.
  EXPECT_EQ(runs(), 0);
}

// Words that are not JSON leave the view empty; two starts in a row each run the worker.
TEST_F(SpeakerStage, BrokenWordsLeaveTheViewEmptyAndTwoPressesRunTwice) {
  // A words value that does not parse.
  const LocalJob broken = make_job(QStringLiteral("Привет пока"), audio, QStringLiteral("{not json"));
  service->start_speaker_diarization(broken.id);
  service->wait_idle();
  EXPECT_EQ(service->store().get_job(broken.id).outputs[u"speakers"], QString());

  const LocalJob job = make_job(QStringLiteral("Привет пока"), audio);
  // Counted from here, since the broken job may already have run the worker.
  const int before = runs();
  service->start_speaker_diarization(job.id);
  // The second start does not merge with the first: two runs follow.
  service->start_speaker_diarization(job.id);
  service->wait_idle();
  EXPECT_EQ(runs() - before, 2);
  EXPECT_TRUE(service->store().get_job(job.id).outputs[u"speakers"].contains(QStringLiteral("## Спикер 2 [")));
}

namespace {

// What the job says when the chapters request was answered with something else ("ответ").
const QString kNoChapters = QStringLiteral("Главы не сохранены: в ответе AI нет строк «мм:сс Название».");

// The AI stage against a loopback server standing in for a local Ollama (OLLAMA_HOST), with a
// `codex` first on PATH that always fails, so nothing reaches a real provider.
class AiStage : public Pipeline {
 protected:
  // A pointer so tests can replace it with a server that answers otherwise.
  std::unique_ptr<ChatCompletionServer> ollama;
  // To point at a new server this is reset first, then made again: the old one restores the
  // previous value when it goes, and doing that after the new one set its value would undo it.
  std::unique_ptr<ScopedEnv> ollama_host;
  std::unique_ptr<ScopedEnv> path;
  // Base setup first, then the chat server, its host variable and the failing codex, all before
  // the provider switch reaches the service.
  void SetUp() override {
    Pipeline::SetUp();
    ollama = std::make_unique<ChatCompletionServer>();
    ollama_host = std::make_unique<ScopedEnv>("OLLAMA_HOST", ollama->ollama_host());
    // A program named codex that prints to stderr and exits 1.
    const QString bin = tmp.file(QStringLiteral("codex-bin"));
    glasopis::testing::write_program(bin, QStringLiteral("codex"), "echo 'codex is not here' >&2\nexit 1",
                                     "err codex is not here\\n\nexit 1");
    path = std::make_unique<ScopedEnv>("PATH", glasopis::testing::path_with_first(bin));
    // Switches the settings to ollama for every AiStage test.
    use_provider(QStringLiteral("ollama"));
  }
  // Saves the choice in the settings and hands them to the running service.
  void use_provider(const QString& provider) {
    settings =
        std::make_shared<const LocalSettings>(settings->save_updates({{QStringLiteral("textAiProvider"), provider}}));
    service->update_settings(settings);
  }
};

}  // namespace

// With the default reply every one of the six texts is stored, the message names the provider and
// model, and the chapters are refused because the reply holds no timed lines.
TEST_F(AiStage, OllamaWritesAllSixTextsAndIsNamed) {
  const LocalJob job = run_one(media(QStringLiteral("урок.wav")), QStringLiteral("deepgram"));
  EXPECT_EQ(job.status, QStringLiteral("done")) << job.error.value_or(QString()).toStdString();
  // The message names the provider with its default model, followed by the chapters refusal.
  EXPECT_EQ(job.message.value_or(QString()), QStringLiteral("Готово через Ollama (gemma3:12b). ") + kNoChapters);
  for (const QString* text : {&job.outputs[u"guide"], &job.outputs[u"post"], &job.outputs[u"summary"],
                              &job.outputs[u"notes"], &job.outputs[u"checklist"], &job.outputs[u"faq"]}) {
    EXPECT_EQ(*text, QStringLiteral("ответ"));
  }
  // Each of the six texts is told in the job's message as it is asked for.
  QStringList steps;
  // Collects only the AI step lines from the job's writes.
  for (const auto& [status, message] : writes(job.id)) {
    if (message.startsWith(QStringLiteral("AI-обработка: "))) steps << message;
  }
  // Seven steps in order, chapters last, each naming the provider asked.
  EXPECT_EQ(steps, QStringList({QStringLiteral("AI-обработка: руководство (1/7) — Ollama"),
                                QStringLiteral("AI-обработка: пост (2/7) — Ollama"),
                                QStringLiteral("AI-обработка: саммари (3/7) — Ollama"),
                                QStringLiteral("AI-обработка: конспект (4/7) — Ollama"),
                                QStringLiteral("AI-обработка: чеклист (5/7) — Ollama"),
                                QStringLiteral("AI-обработка: FAQ (6/7) — Ollama"),
                                QStringLiteral("AI-обработка: главы (7/7) — Ollama")}));
  const auto requests = ollama->requests();
  ASSERT_GE(requests.size(), 6u);  // guide (one chunk), post, then the four tabs
  // The first request uses the default model and carries the default guide prompt's heading.
  const auto body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "gemma3:12b");
  EXPECT_NE(chat_request_prompt(requests[0]).find("# {Название материала} - конспект"), std::string::npos);
}

TEST_F(AiStage, FailuresNeverFailTheJob) {
  // A server whose every reply is a 404 error.
  ollama = std::make_unique<ChatCompletionServer>(
      [](const RecordedRequest&) { return LoopbackReply::json(R"({"error": {"message": "model not found"}})", 404); });
  ollama_host.reset();  // the old one restores the variable when it goes
  ollama_host = std::make_unique<ScopedEnv>("OLLAMA_HOST", ollama->ollama_host());
  const LocalJob job = run_one(media(QStringLiteral("x.wav")), QStringLiteral("deepgram"));
  EXPECT_EQ(job.status, QStringLiteral("done"));
  EXPECT_TRUE(job.message.value_or(QString()).startsWith(QStringLiteral("AI-обработка не сработала: ")))
      << job.message.value_or(QString()).toStdString();
  EXPECT_TRUE(job.outputs[u"guide"].isEmpty());
  EXPECT_TRUE(job.outputs[u"summary"].isEmpty());
  // Views made from the transcript do not depend on the AI stage.
  EXPECT_FALSE(job.outputs[u"timestamps"].isEmpty());
  // The tab outputs were still asked for after the guide failed.
  bool tabs_asked = false;
  // Found by the first 20 characters of the default FAQ prompt in any request.
  for (const auto& r : ollama->requests()) {
    tabs_asked = tabs_asked || chat_request_prompt(r).find(to_utf8(DEFAULT_FAQ_PROMPT.left(20))) != std::string::npos;
  }
  EXPECT_TRUE(tabs_asked);
}

// Guide and post made, two tabs refused by every provider: the message names those tabs and why,
// and the step lines name the provider being asked, Codex CLI after Ollama failed.
TEST_F(AiStage, TabsThatFailedAreNamedWhenGuideAndPostWereMade) {
  // Replies 500 to the summary and FAQ prompts, found by their first 20 characters, and gives the
  // others a normal reply.
  ollama = std::make_unique<ChatCompletionServer>([](const RecordedRequest& r) {
    const std::string prompt = chat_request_prompt(r);
    for (const QString& refused : {DEFAULT_SUMMARY_PROMPT, DEFAULT_FAQ_PROMPT}) {
      if (prompt.find(to_utf8(refused.left(20))) != std::string::npos) {
        return LoopbackReply::json(R"({"error": {"message": "overloaded"}})", 500);
      }
    }
    return LoopbackReply::json(R"({"choices": [{"message": {"content": "ответ"}}]})");
  });
  ollama_host.reset();
  ollama_host = std::make_unique<ScopedEnv>("OLLAMA_HOST", ollama->ollama_host());
  const LocalJob job = run_one(media(QStringLiteral("t.wav")), QStringLiteral("deepgram"));
  EXPECT_EQ(job.status, QStringLiteral("done"));
  EXPECT_EQ(job.message.value_or(QString()),
            QStringLiteral("Готово через Ollama (gemma3:12b). Не созданы вкладки: саммари, FAQ "
                           "(Codex CLI завершился с ошибкой: codex is not here). ") +
                kNoChapters);
  EXPECT_EQ(job.outputs[u"guide"], QStringLiteral("ответ"));
  EXPECT_EQ(job.outputs[u"notes"], QStringLiteral("ответ"));
  EXPECT_TRUE(job.outputs[u"summary"].isEmpty());
  EXPECT_TRUE(job.outputs[u"faq"].isEmpty());
  // The summary's step lines, one per provider tried.
  QStringList summary_steps;
  for (const auto& [status, message] : writes(job.id)) {
    if (message.startsWith(QStringLiteral("AI-обработка: саммари"))) summary_steps << message;
  }
  // Asked first of Ollama, then of Codex CLI after Ollama failed.
  EXPECT_EQ(summary_steps, QStringList({QStringLiteral("AI-обработка: саммари (3/7) — Ollama"),
                                        QStringLiteral("AI-обработка: саммари (3/7) — Codex CLI")}));
  // ai_step_provider reads the provider out of a step line and gives nothing for any other line,
  // such as an upload progress line.
  EXPECT_EQ(ai_step_provider(summary_steps.value(1)), QStringLiteral("Codex CLI"));
  EXPECT_EQ(ai_step_provider(QStringLiteral("Отправляю аудио в Deepgram: 45%")), std::nullopt);
}

// A job with word times: the AI reads the transcript marked with paragraph times, every request
// ends with the program's sentence asking for them (the prompts themselves unchanged), the texts
// keep the times they cite, and the chapters reply is checked before it is stored.
TEST_F(AiStage, TheTranscriptCarriesTimesAndTheChaptersAreChecked) {
  // Chapters prompts, found by their first 30 characters, get a four-line list; every other prompt
  // gets one good time reference and one bad one.
  ollama = std::make_unique<ChatCompletionServer>([](const RecordedRequest& r) {
    const std::string prompt = chat_request_prompt(r);
    if (prompt.find(to_utf8(DEFAULT_CHAPTERS_PROMPT.left(30))) != std::string::npos) {
      // One good chapter, one too close to it, one beyond the 15 s recording, one past 99 minutes.
      return chat_completion_reply("Главы:\n00:00 Знакомство\n00:05 Слишком рано\n00:40 После конца\n99:99 Ошибка");
    }
    return chat_completion_reply("Транскрипция с разметкой [00:02], и неверное [99:99:99].");
  });
  ollama_host.reset();
  ollama_host = std::make_unique<ScopedEnv>("OLLAMA_HOST", ollama->ollama_host());
  const LocalJob job = run_one(media(QStringLiteral("ссылки.wav")), QStringLiteral("deepgram"));
  ASSERT_EQ(job.status, QStringLiteral("done")) << job.error.value_or(QString()).toStdString();

  // Seven prompts, one per step.
  const std::vector<std::string> prompts = ollama->prompts();
  ASSERT_EQ(prompts.size(), 7u);
  // The guide's request holds the timed transcript; the default prompt is there as it is.
  EXPECT_NE(prompts[0].find("[00:00] Добрый день, коллеги."), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[0].find("# {Название материала} - конспект"), std::string::npos);
  // Every prompt ends with the exact time reference note.
  for (const std::string& prompt : prompts) {
    const std::string note = to_utf8(TIME_REFERENCE_NOTE);
    ASSERT_GE(prompt.size(), note.size());
    EXPECT_EQ(prompt.substr(prompt.size() - note.size()), note);
  }
  // The texts keep every time as written; only the view and the exports tell the good from the bad.
  EXPECT_EQ(job.outputs[u"guide"], QStringLiteral("Транскрипция с разметкой [00:02], и неверное [99:99:99]."));
  // Of the four chapter lines only the first is kept.
  EXPECT_EQ(job.outputs[u"chapters"], QStringLiteral("00:00 Знакомство"));
  const QString message = job.message.value_or(QString());
  // The other three lines are counted as corrected or dropped, each with its reason; the one past
  // the end is named here.
  EXPECT_TRUE(message.contains(QStringLiteral("Главы: исправлено или отброшено 3"))) << message.toStdString();
  EXPECT_TRUE(message.contains(QStringLiteral("«00:40 После конца»: время за пределами записи")))
      << message.toStdString();

  // A chapters reply that is no chapter list at all leaves the stored chapters as they were.
  ollama = std::make_unique<ChatCompletionServer>([](const RecordedRequest& r) {
    // Second server: the chapters prompt is answered with a flood of lines, everything else with
    // the default reply.
    const std::string prompt = chat_request_prompt(r);
    if (prompt.find(to_utf8(DEFAULT_CHAPTERS_PROMPT.left(30))) != std::string::npos) {
      std::string flood;
      // Ten thousand lines whose times cycle through 00:10 to 00:59, so each time appears 200
      // times.
      for (int i = 0; i < 10000; ++i) flood += "00:" + std::to_string(10 + i % 50) + " Глава\n";
      return chat_completion_reply(flood);
    }
    return chat_completion_reply("ответ");
  });
  ollama_host.reset();
  ollama_host = std::make_unique<ScopedEnv>("OLLAMA_HOST", ollama->ollama_host());
  // Only the AI stage runs again, with ollama and no model override.
  service->rerun_ai(job.id, QStringLiteral("ollama"), std::nullopt);
  service->wait_idle();
  const LocalJob again = service->store().get_job(job.id);
  // The flood was rejected, so the chapters from the first run are kept.
  EXPECT_EQ(again.outputs[u"chapters"], QStringLiteral("00:00 Знакомство"));
  EXPECT_TRUE(again.message.value_or(QString()).contains(QStringLiteral("не оглавление")))
      << again.message.value_or(QString()).toStdString();
}

// "Перевести субтитры…": the cues go in numbered batches; a reply that drops a cue is asked for
// again once, and a second bad reply refuses the translation with nothing stored.
TEST_F(AiStage, SubtitlesAreTranslatedAndAReplyThatDropsACueIsAskedAgainThenRefused) {
  // A finished job whose subtitles have at least two cues, so dropping one still leaves a reply.
  const LocalJob job = run_one(media(QStringLiteral("перевод.wav")), QStringLiteral("deepgram"));
  ASSERT_EQ(job.status, QStringLiteral("done"));
  const std::size_t cues = parse_subrip(job.outputs[u"subtitles"]).size();
  ASSERT_GE(cues, 2u);

  // Replies "N: Cue N", dropping cue 1 in the first `bad` replies.
  std::atomic<int> bad{1};
  std::atomic<int> asked{0};
  // Other prompts get the default reply. For translation prompts the request count goes up each
  // time, and a reply drops cue 1 while that count was below bad: bad = 1 drops only the first
  // reply, bad = 2 drops both.
  ollama = std::make_unique<ChatCompletionServer>([&](const RecordedRequest& r) {
    const QString prompt = QString::fromStdString(chat_request_prompt(r));
    if (!prompt.contains(QStringLiteral("Переведи реплики субтитров"))) return chat_completion_reply("ответ");
    const bool drop = asked++ < bad.load();
    std::string reply;
    // Picks the cue numbers from the lines of the prompt that begin with a number and a colon.
    static const QRegularExpression cue(QStringLiteral("^([0-9]+): "), QRegularExpression::MultilineOption);
    for (auto it = cue.globalMatch(prompt); it.hasNext();) {
      const std::string number = it.next().captured(1).toStdString();
      if (drop && number == "1") continue;
      reply += number + ": Cue " + number + "\n";
    }
    return chat_completion_reply(reply);
  });
  ollama_host.reset();
  ollama_host = std::make_unique<ScopedEnv>("OLLAMA_HOST", ollama->ollama_host());

  // First language: one reply drops cue 1, the second is complete.
  service->translate_job_subtitles(job.id, QStringLiteral("en"));
  service->wait_idle();
  LocalJob translated = service->store().get_job(job.id);
  // Two requests: the first, and the single repeat after the dropped cue.
  EXPECT_EQ(asked.load(), 2);
  // The message names the new tab.
  EXPECT_EQ(translated.message.value_or(QString()), QStringLiteral("Субтитры переведены: Субтитры (en)."));
  const std::vector<SubtitleCue> original = parse_subrip(job.outputs[u"subtitles"]);
  // The translation goes into a tab of its own, keyed by the language code.
  const std::vector<SubtitleCue> english = parse_subrip(translated.outputs[u"subtitles_en"]);
  ASSERT_EQ(english.size(), original.size());
  // Numbers and times come from the original; only the text is replaced.
  for (std::size_t i = 0; i < english.size(); ++i) {
    EXPECT_EQ(english[i].number, original[i].number);
    EXPECT_EQ(english[i].times, original[i].times);
    EXPECT_EQ(english[i].text, QStringLiteral("Cue %1").arg(original[i].number));
  }
  // The original subtitles are left alone.
  EXPECT_EQ(translated.outputs[u"subtitles"], job.outputs[u"subtitles"]);

  // Both replies drop the cue: refused with the reason, the German tab stays empty.
  asked = 0;
  bad = 2;
  service->translate_job_subtitles(job.id, QStringLiteral("de"));
  service->wait_idle();
  translated = service->store().get_job(job.id);
  // Still only two requests: one repeat, then refusal.
  EXPECT_EQ(asked.load(), 2);
  // Nothing is stored for the refused language, and the earlier translation stays.
  EXPECT_TRUE(translated.outputs[u"subtitles_de"].isEmpty());
  EXPECT_FALSE(translated.outputs[u"subtitles_en"].isEmpty());
  // The reason names the batch's cue range and the missing cue.
  EXPECT_TRUE(
      translated.message.value_or(QString()).startsWith(QStringLiteral("Перевод субтитров не принят: реплики 1–")))
      << translated.message.value_or(QString()).toStdString();
  EXPECT_TRUE(translated.message.value_or(QString()).contains(QStringLiteral("нет реплик 1")));
  // An unknown language code is refused with an exception.
  EXPECT_THROW(service->translate_job_subtitles(job.id, QStringLiteral("xx")), Error);
}

// Only the AI stage runs again: the transcript and its timing stay, Deepgram is not asked again,
// and the provider and model given for the run are the ones asked.
TEST_F(AiStage, RerunAiFillsTheTabsOfAFailedRunFromTheStoredTranscript) {
  // Every request fails, so the first run ends done without AI texts.
  ollama = std::make_unique<ChatCompletionServer>(
      [](const RecordedRequest&) { return LoopbackReply::json(R"({"error": {"message": "model not found"}})", 404); });
  ollama_host.reset();
  ollama_host = std::make_unique<ScopedEnv>("OLLAMA_HOST", ollama->ollama_host());
  const LocalJob failed = run_one(media(QStringLiteral("z.wav")), QStringLiteral("deepgram"));
  // Ollama answered 404, then the stand-in Codex CLI failed: the last failure is told.
  ASSERT_EQ(failed.message.value_or(QString()),
            QStringLiteral("AI-обработка не сработала: Codex CLI завершился с ошибкой: codex is not here"));
  // Deepgram's request count before the AI-only rerun.
  const std::size_t deepgram_requests = deepgram.requests().size();

  // A server with the default reply, with the host variable pointed at it.
  ollama = std::make_unique<ChatCompletionServer>();
  ollama_host.reset();
  ollama_host = std::make_unique<ScopedEnv>("OLLAMA_HOST", ollama->ollama_host());
  // The settings now name codex_cli, so only the rerun's own provider argument can send requests
  // to Ollama.
  use_provider(QStringLiteral("codex_cli"));
  // The rerun's returned snapshot is queued.
  const LocalJob queued = service->rerun_ai(failed.id, QStringLiteral("ollama"), QStringLiteral("qwen3:14b"));
  EXPECT_EQ(queued.status, QStringLiteral("queued"));
  service->wait_idle();
  const LocalJob job = service->store().get_job(failed.id);
  EXPECT_EQ(job.status, QStringLiteral("done"));
  // The message names the model given for the run.
  EXPECT_EQ(job.message.value_or(QString()), QStringLiteral("Готово через Ollama (qwen3:14b). ") + kNoChapters);
  for (const QString* text : {&job.outputs[u"guide"], &job.outputs[u"post"], &job.outputs[u"summary"],
                              &job.outputs[u"notes"], &job.outputs[u"checklist"], &job.outputs[u"faq"]}) {
    EXPECT_EQ(*text, QStringLiteral("ответ"));
  }
  // Transcript, transcription time and timestamps view come from the stored job, and Deepgram gets
  // no new request.
  EXPECT_EQ(job.transcript, failed.transcript);
  EXPECT_EQ(job.transcription_seconds, failed.transcription_seconds);
  EXPECT_EQ(job.outputs[u"timestamps"], failed.outputs[u"timestamps"]);
  EXPECT_EQ(deepgram.requests().size(), deepgram_requests);
  ASSERT_FALSE(ollama->requests().empty());
  // The first chat request asks for the given model.
  EXPECT_EQ(json::parse(ollama->requests()[0].body)["model"], "qwen3:14b");
  // The settings' own choice is untouched by the run's.
  EXPECT_EQ(service->settings()->text_ai_provider, QStringLiteral("codex_cli"));
}

// A job without a transcript is refused at once with an exception; its message stays as it was.
TEST_F(AiStage, RerunAiRefusesAJobWithoutTranscript) {
  const LocalJob job = service->store().create_job(QStringLiteral("/media/none.wav"), QStringLiteral("deepgram"));
  try {
    // Provider and model take their defaults here.
    service->rerun_ai(job.id);
    FAIL() << "queued without a transcript";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Сначала нужна готовая транскрибация."));
  }
  // The refusal does not write the message onto the job.
  EXPECT_EQ(service->store().get_job(job.id).message, job.message);
}

// With local_template the AI stage sends no chat request and ends with its notice.
TEST_F(AiStage, LocalTemplateRequestsNothing) {
  use_provider(QStringLiteral("local_template"));
  const LocalJob job = run_one(media(QStringLiteral("y.wav")), QStringLiteral("deepgram"));
  EXPECT_EQ(job.message.value_or(QString()),
            QStringLiteral("Локальный шаблон отключен. Выберите Codex CLI или Ollama для AI-обработки."));
  EXPECT_TRUE(ollama->requests().empty());
}

namespace {

// Web sync after "done": a loopback server records what the companion server would receive.
class SyncStep : public Pipeline {
 protected:
  // Read by the server's thread at each request; tests change it between jobs.
  std::atomic<int> status{200};
  // Every request gets a JSON body with whatever status is current.
  LoopbackServer web{[this](const RecordedRequest&) { return LoopbackReply::json(R"({"ok": true})", status.load()); }};
  // Saves the sync URL and token and hands the settings to the running service.
  void use_sync(const QString& url, const QString& token) {
    settings = std::make_shared<const LocalSettings>(
        settings->save_updates({{QStringLiteral("syncUrl"), url}, {QStringLiteral("syncToken"), token}}));
    service->update_settings(settings);
  }
};

}  // namespace

// After done the job is posted to the sync URL with its token and a JSON body of fixed fields;
// success stores the sync time and a message saying so.
TEST_F(SyncStep, PushesTheFinishedJobAndRecordsTheTime) {
  // The trailing slashes on the URL still give the exact API path below.
  use_sync(web.base_qurl() + QStringLiteral("///"), QStringLiteral("sync-secret"));
  const LocalJob job = run_one(media(QStringLiteral("Встреча.wav")), QStringLiteral("deepgram"));
  EXPECT_EQ(job.status, QStringLiteral("done"));
  EXPECT_EQ(job.message.value_or(QString()), QStringLiteral("Готово и синхронизировано с веб-версией."));
  EXPECT_TRUE(job.synced_at.has_value());
  EXPECT_FALSE(job.error.has_value());
  // Exactly one request per finished job.
  ASSERT_EQ(web.request_count(), 1u);
  const RecordedRequest r = web.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/local-sync/jobs");
  EXPECT_EQ(r.header("X-Local-Sync-Token").value_or(""), "sync-secret");
  EXPECT_NE(r.header("Content-Type").value_or("").find("application/json"), std::string::npos);
  // The raw body holds the file name as unescaped UTF-8 in compact JSON.
  EXPECT_NE(r.body.find("\"original_filename\":\"Встреча.wav\""), std::string::npos) << r.body.substr(0, 200);
  // Parsed as ordered JSON, so the keys are checked in the order they were sent.
  const json body = json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // Seventeen keys in this exact order; the id, paths and statuses are not among them.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"original_filename", "provider", "transcript", "summary", "notes", "timestamps",
                                      "speakers", "checklist", "faq", "subtitles", "guide", "post", "words", "language",
                                      "language_probability", "transcription_seconds", "processing_seconds"}));
  // The words go as a JSON array, the same as the stored ones.
  EXPECT_EQ(body["words"].size(), static_cast<size_t>(kDeepgramFixtureWordCount));
  EXPECT_EQ(body["words"][0], job.words()[0]);
  EXPECT_EQ(body["language"], "ru");
  EXPECT_TRUE(body["language_probability"].is_number());
  EXPECT_TRUE(body["processing_seconds"].is_number());
  EXPECT_TRUE(body["summary"].is_string());
}

// Statuses below 400 count as success, 400 and up as failure; failures leave the job done with the
// reason in its error and its message as it was.
TEST_F(SyncStep, StatusesAndUnreachableServer) {
  use_sync(web.base_qurl(), QStringLiteral("t"));
  // Still counted as success.
  status = 399;
  LocalJob job = run_one(media(QStringLiteral("a.wav")), QStringLiteral("deepgram"));
  EXPECT_TRUE(job.synced_at.has_value());

  // The first failing status.
  status = 400;
  job = run_one(media(QStringLiteral("b.wav")), QStringLiteral("deepgram"));
  EXPECT_EQ(job.status, QStringLiteral("done"));
  // The error holds the sync failure text with the status number.
  EXPECT_EQ(job.error.value_or(QString()),
            QStringLiteral("Синхронизация не выполнена: Веб-сервер вернул ошибку синхронизации 400."));
  EXPECT_EQ(job.message.value_or(QString()),
            QStringLiteral("Локальный шаблон отключен. Выберите Codex CLI или Ollama для AI-обработки."));
  EXPECT_FALSE(job.synced_at.has_value());

  // Nobody listens on this port any more.
  int dead_port = 0;
  {
    LoopbackServer gone;
    dead_port = gone.port();
  }
  // No server, a name that does not resolve (".invalid" never does), a reply that is not JSON:
  // each leaves the job done with the reason, as the server's own error status does.
  LoopbackServer not_json{[](const RecordedRequest&) { return LoopbackReply::text("<html>ok</html>"); }};
  const QString unreachable[] = {QStringLiteral("http://127.0.0.1:%1").arg(dead_port),
                                 QStringLiteral("http://glasopis-sync.invalid"), not_json.base_qurl()};
  for (const QString& url : unreachable) {
    SCOPED_TRACE(url.toStdString());
    use_sync(url, QStringLiteral("t"));
    job = run_one(media(QStringLiteral("c.wav")), QStringLiteral("deepgram"));
    EXPECT_EQ(job.status, QStringLiteral("done"));
    EXPECT_TRUE(job.error.value_or(QString()).startsWith(QStringLiteral("Синхронизация не выполнена: ")))
        << job.error.value_or(QString()).toStdString();
    // More than five characters follow the prefix, so some reason is given.
    EXPECT_GT(job.error.value_or(QString()).size(), QStringLiteral("Синхронизация не выполнена: ").size() + 5);
    EXPECT_EQ(job.message.value_or(QString()),
              QStringLiteral("Локальный шаблон отключен. Выберите Codex CLI или Ollama для AI-обработки."));
    EXPECT_FALSE(job.synced_at.has_value());
    // The transcript is kept whatever sync does.
    EXPECT_FALSE(job.transcript.isEmpty());
  }
}

// Without a token the service sends nothing, while calling the sync function directly throws
// SyncError.
TEST_F(SyncStep, NoTokenNoRequest) {
  use_sync(web.base_qurl(), QString());
  const LocalJob job = run_one(media(QStringLiteral("d.wav")), QStringLiteral("deepgram"));
  EXPECT_EQ(job.status, QStringLiteral("done"));
  EXPECT_FALSE(job.synced_at.has_value());
  EXPECT_EQ(web.request_count(), 0u);
  EXPECT_THROW(sync_job_to_server(job, *settings, std::nullopt, default_http_client()), SyncError);
}

// A reply that is not JSON throws HttpBodyError, with a message that starts with the fixed prefix.
TEST(SyncReply, AReplyThatIsNotJsonIsNamedInRussian) {
  TempDir tmp;
  // Settings loaded with an in-memory credential store, so the sync token is set without any
  // system store.
  auto settings = std::make_shared<const LocalSettings>(
      LocalSettings::load(tmp.file(QStringLiteral("root")), std::make_shared<MemoryCredentialStore>()));
  LoopbackServer web{[](const RecordedRequest&) { return LoopbackReply::text("<html>ok</html>"); }};
  settings = std::make_shared<const LocalSettings>(settings->save_updates(
      {{QStringLiteral("syncUrl"), web.base_qurl()}, {QStringLiteral("syncToken"), QStringLiteral("t")}}));
  // A bare job with only an id is enough to reach the reply check.
  LocalJob job;
  job.id = QStringLiteral("j");
  try {
    // Called directly, with no service and no extra argument.
    sync_job_to_server(job, *settings, std::nullopt, default_http_client());
    ADD_FAILURE() << "no failure";
  } catch (const HttpBodyError& e) {
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Ответ веб-сервера не является JSON: "))) << e.what();
  }
}

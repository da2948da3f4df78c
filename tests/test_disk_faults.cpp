// Full and read-only disks, made by the preloaded fault library (CTest runs this program under
// it): every writer of the program fails with the operating system's reason and leaves the old
// file as it was; a data folder that cannot be written to is not reported as one in use.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "core/errors.h"
#include "engines/whisper_models.h"
#include "export/export_files.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process_runner.h"
#include "platform/tools.h"
#include "store/search.h"
#include "store/sqlite.h"
#include "support/deepgram_fixture.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"
#include "support/whisper_inprocess_hub.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

const QString kNoSpace = QStringLiteral("No space left on device");

// While it lives, writes into `folder` fail once `free_bytes` more bytes have gone there.
class FullDisk {
 public:
  explicit FullDisk(const QString& folder, qint64 free_bytes = 0)
      : folder_("GLASOPIS_FULL_DISK_DIR", folder.toUtf8()),
        free_("GLASOPIS_FULL_DISK_FREE", QByteArray::number(free_bytes)) {
    using Reset = void (*)();
    if (auto reset = reinterpret_cast<Reset>(dlsym(RTLD_DEFAULT, "glasopis_fault_shim_reset"))) reset();
  }

 private:
  ScopedEnv folder_;
  ScopedEnv free_;
};

class FullDiskTest : public ::testing::Test {
 protected:
  TempDir tmp;
  void SetUp() override {
    ASSERT_NE(dlsym(RTLD_DEFAULT, "glasopis_fault_shim_loaded"), nullptr)
        << "run this program through CTest, which preloads the fault library";
  }
  QStringList entries(const QString& folder) const {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }
};

QString write_error(const std::function<void()>& write) {
  try {
    write();
  } catch (const Error& e) {
    return e.message();
  }
  return QStringLiteral("<no failure>");
}

}  // namespace

TEST_F(FullDiskTest, AtomicWritesFailWithTheReasonAndKeepTheOldFile) {
  const QString path = tmp.file(QStringLiteral("notes/Конспект.md"));
  const struct {
    qsizetype size;
    qint64 free_bytes;
  } cases[] = {{100, 0}, {100, 50}, {40000, 0}, {40000, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 bytes, %2 free").arg(c.size).arg(c.free_bytes).toStdString());
    write_bytes(path, "the old, good notes");
    const QByteArray content(c.size, 'x');
    {
      FullDisk full(tmp.file(QStringLiteral("notes")), c.free_bytes);
      const QString message = write_error([&] { write_file_atomically(path, content); });
      EXPECT_TRUE(message.contains(kNoSpace)) << message.toStdString();
      EXPECT_TRUE(message.contains(path)) << message.toStdString();
    }
    EXPECT_EQ(read_bytes(path), QByteArray("the old, good notes"));
    EXPECT_EQ(entries(tmp.file(QStringLiteral("notes"))), QStringList{QStringLiteral("Конспект.md")});
    // With room again the same write goes through.
    write_file_atomically(path, content);
    EXPECT_EQ(read_bytes(path), content);
  }
}

TEST_F(FullDiskTest, SettingsKeepTheirFileAndTheSecretsStayAsTheyWere) {
  auto credentials = std::make_shared<MemoryCredentialStore>();
  const QString root = tmp.file(QStringLiteral("root"));
  const LocalSettings first = LocalSettings::load(root, credentials)
                                  .save_updates({{QStringLiteral("deepgramApiKey"), QStringLiteral("old-key")},
                                                 {QStringLiteral("whisperModel"), QStringLiteral("small")}});
  const QByteArray saved = read_bytes(first.settings_path);
  {
    FullDisk full(QFileInfo(first.settings_path).absolutePath());
    const QString message = write_error([&] {
      first.save_updates({{QStringLiteral("deepgramApiKey"), QStringLiteral("new-key")},
                          {QStringLiteral("whisperModel"), QStringLiteral("medium")}});
    });
    EXPECT_TRUE(message.contains(kNoSpace)) << message.toStdString();
  }
  EXPECT_EQ(read_bytes(first.settings_path), saved);
  // The file went first and failed: the new secret was never stored.
  EXPECT_EQ(credentials->read(QStringLiteral("deepgramApiKey")).value_or(QString()), QStringLiteral("old-key"));
  const LocalSettings again = LocalSettings::load(root, credentials);
  EXPECT_EQ(again.whisper_model, QStringLiteral("small"));
}

TEST_F(FullDiskTest, AWordDocumentUnderTheWriteBufferKeepsTheOldFile) {
  const QString path = tmp.file(QStringLiteral("out/guide.docx"));
  write_export_file(path, QStringLiteral("# Старый конспект\n\nТекст."));
  const QByteArray old = read_bytes(path);
  ASSERT_LT(old.size(), 16 * 1024);
  {
    FullDisk full(tmp.file(QStringLiteral("out")));
    const QString message = write_error([&] { write_export_file(path, QStringLiteral("# Новый конспект")); });
    EXPECT_TRUE(message.contains(kNoSpace)) << message.toStdString();
  }
  EXPECT_EQ(read_bytes(path), old);
}

TEST_F(FullDiskTest, AModelDownloadKeepsWhatReachedTheDiskAndResumesLater) {
  ModelHubServer hub;
  ScopedEnv endpoint("HF_ENDPOINT", QByteArray::fromStdString(hub.base_url()));
  std::string bytes(300 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  hub.add("ggerganov/whisper.cpp", "ggml-base.bin", {bytes});
  CurlHttpClient http;
  const QString models = tmp.file(QStringLiteral("models"));
  QDir().mkpath(models);
  const auto download = [&] {
    return download_model_file(http, models, QStringLiteral("ggerganov/whisper.cpp"), QStringLiteral("ggml-base.bin"),
                               QStringLiteral("base"));
  };
  {
    FullDisk full(models, 100000);
    const QString message = write_error([&] { download(); });
    EXPECT_TRUE(message.contains(kNoSpace)) << message.toStdString();
  }
  EXPECT_EQ(entries(models), QStringList{QStringLiteral("ggml-base.bin.part")});
  EXPECT_EQ(read_bytes(models + QStringLiteral("/ggml-base.bin.part")).toStdString(), bytes.substr(0, 100000));

  EXPECT_EQ(read_bytes(download()).toStdString(), bytes);
  EXPECT_EQ(hub.requests().back().range, "bytes=100000-");
}

namespace {

// The pipeline with Deepgram on a loopback server.
class FullDiskPipeline : public FullDiskTest {
 protected:
  LoopbackServer deepgram{[](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); }};
  std::unique_ptr<ScopedEnv> api_url;
  std::shared_ptr<const LocalSettings> settings;
  std::unique_ptr<LocalTranscriberService> service;

  void SetUp() override {
    FullDiskTest::SetUp();
    api_url = std::make_unique<ScopedEnv>("DEEPGRAM_API_URL", QByteArray(deepgram.base_url().c_str()));
    settings = make_settings(tmp.file(QStringLiteral("root")),
                             {{QStringLiteral("deepgramApiKey"), QStringLiteral("dg-secret")},
                              {QStringLiteral("textAiProvider"), QStringLiteral("local_template")}});
    service = std::make_unique<LocalTranscriberService>(settings, LocalJobStore(settings->database_path),
                                                        shared_default_http_client(), shared_default_process_runner());
  }
  void TearDown() override {
    if (service) service->join();
  }
  LocalJob run(const std::function<std::vector<LocalJob>()>& queue) {
    const std::vector<LocalJob> jobs = queue();
    EXPECT_EQ(jobs.size(), 1u);
    service->wait_idle();
    return service->store().get_job(jobs.at(0).id);
  }
};

}  // namespace

TEST_F(FullDiskPipeline, TheFullTranscriptFileFailsTheJob) {
  const QString source = tmp.file(QStringLiteral("media/talk.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("media")));
  make_sine_media(source, 1.0);
  FullDisk full(settings->exports_dir);
  const LocalJob job = run([&] { return service->add_paths({source}, QStringLiteral("deepgram")); });
  EXPECT_EQ(job.status, QStringLiteral("error"));
  EXPECT_TRUE(job.error.value_or(QString()).contains(kNoSpace)) << job.error.value_or(QString()).toStdString();
  EXPECT_TRUE(entries(settings->exports_dir).isEmpty()) << entries(settings->exports_dir).join(' ').toStdString();
}

TEST_F(FullDiskPipeline, AnMp3CutShortByAFullDiskFailsTheJobEvenWhenFfmpegSaysAllIsWell) {
  const QString source = tmp.file(QStringLiteral("media/long talk.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("media")));
  make_sine_media(source, 20.0);
  // FFmpeg as 5.1 behaves after "No space left on device": status 0.
  ScopedEnv real_ffmpeg("REAL_FFMPEG", find_executable(QStringLiteral("ffmpeg")).toLocal8Bit());
  const QString bin = tmp.file(QStringLiteral("bin"));
  write_bytes(bin + QStringLiteral("/ffmpeg"), "#!/bin/sh\n\"$REAL_FFMPEG\" \"$@\"\nexit 0\n");
  QFile::setPermissions(bin + QStringLiteral("/ffmpeg"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ScopedEnv path("PATH", (bin + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());

  LocalJob job;
  {
    FullDisk full(settings->audio_cache_dir, 20000);
    job = run([&] { return service->add_paths({source}, QStringLiteral("deepgram")); });
  }
  EXPECT_EQ(job.status, QStringLiteral("error"));
  EXPECT_TRUE(job.error.value_or(QString()).startsWith(
      QStringLiteral("MP3-файл обрезан: на диске 20000 байт, а 20.0 с звука ")))
      << job.error.value_or(QString()).toStdString();
  EXPECT_TRUE(job.error.value_or(QString()).contains(kNoSpace)) << job.error.value_or(QString()).toStdString();
  EXPECT_TRUE(entries(settings->audio_cache_dir).isEmpty());
  EXPECT_EQ(deepgram.request_count(), 0u);

  // With room again a retry extracts the whole recording.
  job = run([&] { return std::vector<LocalJob>{service->retry_job(job.id)}; });
  EXPECT_EQ(job.status, QStringLiteral("done")) << job.error.value_or(QString()).toStdString();
  EXPECT_NEAR(probe_media(*job.audio_path).duration_seconds, 20.0, 0.5);
}

TEST_F(FullDiskPipeline, ADatabaseFullWhileTheResultsAreStoredIsToldAndTheResultWrittenOnceThereIsRoom) {
  const QString source = tmp.file(QStringLiteral("media/talk.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("media")));
  make_sine_media(source, 1.0);
  // The disk fills up right after the transcript is stored, before the outputs are.
  std::unique_ptr<FullDisk> full;
  std::mutex told_mutex;
  std::vector<LocalJob> told;
  const QString data_dir = QFileInfo(settings->database_path).absolutePath();
  service->set_job_observer([&](const LocalJob& job) {
    std::lock_guard lock(told_mutex);
    told.push_back(job);
    if (!full && job.status == QLatin1String("processing")) full = std::make_unique<FullDisk>(data_dir);
  });
  const LocalJob job = run([&] { return service->add_paths({source}, QStringLiteral("deepgram")); });
  ASSERT_TRUE(full);
  // The store could take nothing more: the transcript stays, and whoever follows the job hears
  // why it stopped, with the system's reason.
  EXPECT_EQ(job.status, QStringLiteral("processing"));
  EXPECT_FALSE(job.transcript.isEmpty());
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().status, QStringLiteral("error"));
  const QString reason = told.back().error.value_or(QString());
  EXPECT_TRUE(reason.contains(kNoSpace)) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QStringLiteral("Состояние задания не сохранено"))) << reason.toStdString();
  EXPECT_EQ(service->unstored_failure(job.id), reason);

  // With room again the finished result goes in: nothing of the run is lost.
  full.reset();
  service->store_unstored_writes();
  const LocalJob stored = service->store().get_job(job.id);
  EXPECT_EQ(stored.status, QStringLiteral("done")) << stored.error.value_or(QString()).toStdString();
  EXPECT_FALSE(stored.outputs[u"timestamps"].isEmpty());
  EXPECT_FALSE(stored.outputs[u"subtitles"].isEmpty());
  EXPECT_FALSE(service->unstored_failure(job.id).has_value());
}

TEST_F(FullDiskPipeline, ADatabaseAnotherProgramKeepsLockedIsToldAndTheStateWrittenOnceItIsFree) {
  const QString source = tmp.file(QStringLiteral("media/talk.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("media")));
  make_sine_media(source, 1.0);
  // Another program takes the database for itself once the transcript is stored, and keeps it
  // longer than the store waits for a lock.
  std::unique_ptr<sqlite::Connection> other;
  bool locked = false;
  std::mutex told_mutex;
  std::vector<LocalJob> told;
  service->set_job_observer([&](const LocalJob& job) {
    std::lock_guard lock(told_mutex);
    told.push_back(job);
    if (!locked && !job.transcript.isEmpty()) {
      locked = true;
      other = std::make_unique<sqlite::Connection>(settings->database_path);
      other->execute("BEGIN EXCLUSIVE");
    }
  });
  const std::vector<LocalJob> queued = service->add_paths({source}, QStringLiteral("deepgram"));
  ASSERT_EQ(queued.size(), 1u);
  service->wait_idle();
  {
    std::lock_guard lock(told_mutex);
    ASSERT_TRUE(other);
    ASSERT_FALSE(told.empty());
    // The job cannot even be read while the lock lasts: it is told from what the service knows.
    EXPECT_EQ(told.back().id, queued[0].id);
    EXPECT_EQ(told.back().status, QStringLiteral("error"));
    const QString reason = told.back().error.value_or(QString());
    EXPECT_TRUE(reason.contains(QStringLiteral("база данных занята другой операцией дольше 5 с")))
        << reason.toStdString();
    EXPECT_TRUE(reason.contains(QStringLiteral("Состояние задания не сохранено"))) << reason.toStdString();
    EXPECT_EQ(service->unstored_failure(queued[0].id), reason);
    other->execute("ROLLBACK");
    other.reset();
  }
  // Once the lock is gone the job's state goes in: it says why it stopped, and what was stored
  // before the lock (the transcript) is still there for a retry.
  service->store_unstored_writes();
  const LocalJob stored = service->store().get_job(queued[0].id);
  EXPECT_EQ(stored.status, QStringLiteral("error"));
  EXPECT_TRUE(stored.error.value_or(QString()).contains(QStringLiteral("база данных занята")))
      << stored.error.value_or(QString()).toStdString();
  EXPECT_FALSE(stored.transcript.isEmpty());
  EXPECT_FALSE(service->unstored_failure(queued[0].id).has_value());
}

TEST_F(FullDiskTest, CliAddOnAFullDiskNamesTheSystemsReason) {
  const QString root = tmp.file(QStringLiteral("root"));
  const QString media = tmp.file(QStringLiteral("media/a.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("media")));
  make_sine_media(media, 1.0);
  std::shared_ptr<const LocalSettings> settings;
  {
    settings = make_settings(root);
    LocalJobStore store(settings->database_path);
  }
  const auto add = [&](const QString& full_dir) {
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root);
    env.insert(QStringLiteral("GLASOPIS_FULL_DISK_DIR"), full_dir);
    env.insert(QStringLiteral("DEEPGRAM_API_KEY"), QStringLiteral("dg-secret"));
    env.insert(QStringLiteral("TEXT_AI_PROVIDER"), QStringLiteral("local_template"));
    cli.setProcessEnvironment(env);
    cli.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli"),
              {QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
    EXPECT_TRUE(cli.waitForFinished(60000));
    EXPECT_EQ(cli.exitCode(), 1);
    return QString::fromUtf8(cli.readAllStandardError());
  };
  // The data folder itself: the lock cannot be written.
  QString err = add(root + QStringLiteral("/data"));
  EXPECT_TRUE(err.startsWith(QStringLiteral("Не удалось занять папку данных "))) << err.toStdString();
  EXPECT_TRUE(err.contains(kNoSpace)) << err.toStdString();
  // The audio cache: the extraction fails, and says why.
  err = add(settings->audio_cache_dir);
  EXPECT_TRUE(err.contains(kNoSpace)) << err.toStdString();
  EXPECT_FALSE(err.contains(QStringLiteral("configuration:"))) << err.toStdString();
}

TEST_F(FullDiskTest, CliExportReportsTheFullDiskAndKeepsTheOldFile) {
  const QString root = tmp.file(QStringLiteral("root"));
  auto settings = make_settings(root);
  QString id;
  {
    LocalJobStore store(settings->database_path);
    id = store.create_job(tmp.file(QStringLiteral("a.wav")), QStringLiteral("deepgram")).id;
    store.update_job(id, {{QStringLiteral("status"), QStringLiteral("done")},
                          {QStringLiteral("transcript"), QStringLiteral("Добрый день, коллеги.")}});
  }
  const QString out = tmp.file(QStringLiteral("out/t.md"));
  write_bytes(out, "old export");
  QProcess cli;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root);
  env.insert(QStringLiteral("GLASOPIS_FULL_DISK_DIR"), tmp.file(QStringLiteral("out")));
  cli.setProcessEnvironment(env);
  cli.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli"),
            {QStringLiteral("export"), id, QStringLiteral("--tab"), QStringLiteral("transcript"),
             QStringLiteral("--out"), out, QStringLiteral("--force")});
  ASSERT_TRUE(cli.waitForFinished(60000));
  EXPECT_EQ(cli.exitCode(), 1);
  const QString err = QString::fromUtf8(cli.readAllStandardError());
  EXPECT_TRUE(err.contains(kNoSpace)) << err.toStdString();
  EXPECT_EQ(read_bytes(out), QByteArray("old export"));
}

TEST_F(FullDiskTest, ASearchOnAnIndexThatCannotCatchUpSaysSoAndShowsWhatTheOldIndexFinds) {
  const QString root = tmp.file(QStringLiteral("root"));
  QString indexed_id;
  {
    auto settings = make_settings(root);
    LocalJobStore store(settings->database_path);
    indexed_id = store.create_job(tmp.file(QStringLiteral("a.wav")), QStringLiteral("deepgram")).id;
    store.update_job(indexed_id,
                     {{QStringLiteral("status"), QStringLiteral("done")},
                      {QStringLiteral("transcript"), QStringLiteral("Закон всемирного тяготения Ньютона.")}});
    // This search brings the index up to date; the next write waits for the next search.
    ASSERT_EQ(search_jobs(store, parse_search_query(QStringLiteral("Ньютон")), 10).size(), 1u);
    const QString newer = store.create_job(tmp.file(QStringLiteral("b.wav")), QStringLiteral("deepgram")).id;
    store.update_job(newer, {{QStringLiteral("status"), QStringLiteral("done")},
                             {QStringLiteral("transcript"), QStringLiteral("Ньютон и Лейбниц.")}});
  }
  QProcess cli;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root);
  env.insert(QStringLiteral("GLASOPIS_READ_ONLY_DIR"), root + QStringLiteral("/data"));
  cli.setProcessEnvironment(env);
  cli.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli"),
            {QStringLiteral("search"), QStringLiteral("Ньютон")});
  ASSERT_TRUE(cli.waitForFinished(60000));
  const QString err = QString::fromUtf8(cli.readAllStandardError());
  const QString out = QString::fromUtf8(cli.readAllStandardOutput());
  EXPECT_EQ(cli.exitCode(), 0) << err.toStdString();
  EXPECT_TRUE(err.startsWith(QStringLiteral("Поисковый индекс не удалось обновить ("))) << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("только для чтения"))) << err.toStdString();
  // The old index still answers: the job it knows, not the newer one.
  EXPECT_TRUE(out.startsWith(indexed_id + QLatin1Char('\t'))) << out.toStdString();
  EXPECT_EQ(out.count(QLatin1Char('\n')), 1) << out.toStdString();
}

TEST_F(FullDiskTest, AReadOnlyDataFolderIsNotAFolderInUse) {
  const QString root = tmp.file(QStringLiteral("root"));
  const QString media = tmp.file(QStringLiteral("media/a.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("media")));
  make_sine_media(media, 1.0);
  {
    auto settings = make_settings(root);
    LocalJobStore store(settings->database_path);
  }
  QProcess cli;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root);
  env.insert(QStringLiteral("GLASOPIS_READ_ONLY_DIR"), root + QStringLiteral("/data"));
  cli.setProcessEnvironment(env);
  cli.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli"),
            {QStringLiteral("add"), media});
  ASSERT_TRUE(cli.waitForFinished(60000));
  const QString err = QString::fromUtf8(cli.readAllStandardError());
  EXPECT_EQ(cli.exitCode(), 1) << err.toStdString();
  EXPECT_TRUE(err.startsWith(QStringLiteral("Папка данных %1/data недоступна для записи: ").arg(root)))
      << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("Read-only file system"))) << err.toStdString();
}

// glasopis-cli as a user runs it: a real child process over a temporary data root, with a
// loopback server speaking Deepgram's API.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <csignal>
#include <nlohmann/json.hpp>

#include "service/service.h"
#include "support/deepgram_fixture.h"
#include "support/diarization_worker.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/process_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"
#include "platform/tools.h"

using namespace glasopis;
using namespace glasopis::testing;
using json = nlohmann::ordered_json;

namespace {

// What SQLite says of the database file after a program was killed over it.
QString integrity_check(const QString& database) {
  sqlite::Connection db(database);
  sqlite::Statement check = db.prepare("PRAGMA integrity_check");
  return check.step() ? check.text(0) : QStringLiteral("<no answer>");
}

}  // namespace

namespace {

struct CliRun {
  int status = -1;
  QByteArray out;
  QByteArray err;
};

class Cli : public ::testing::Test {
 protected:
  TempDir tmp;
  LoopbackServer deepgram{[](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); }};

  QString root() const { return tmp.file(QStringLiteral("root")); }

  // Starts glasopis-cli on the test's data root and Deepgram.
  void start(QProcess& p, const QStringList& args) {
    const QString binary = qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root());
    env.insert(QStringLiteral("DEEPGRAM_API_URL"), deepgram.base_qurl());
    env.insert(QStringLiteral("DEEPGRAM_API_KEY"), QStringLiteral("dg-cli-key"));
    env.insert(QStringLiteral("TEXT_AI_PROVIDER"), QStringLiteral("local_template"));
    // Deleted sources go to the trash of a home of the test's own (see PrivateTrash).
    QDir().mkpath(tmp.file(QStringLiteral("home")));
    env.insert(QStringLiteral("HOME"), tmp.file(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), tmp.file(QStringLiteral("home/.local/share")));
    p.setProcessEnvironment(env);
    p.start(binary, args);
    EXPECT_TRUE(p.waitForStarted(10000)) << binary.toStdString();
  }

  CliRun run(const QStringList& args) {
    QProcess p;
    start(p, args);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
  }

  json run_json(const QStringList& args) {
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    return json::parse(r.out.toStdString());
  }
};

}  // namespace

TEST_F(Cli, AddDrivesAJobToDoneAndShowGivesTheStoredText) {
  const QString media = tmp.file(QStringLiteral("in/Лекция.mp4"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 1.0);

  const CliRun added = run({QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
  ASSERT_EQ(added.status, 0) << added.err.toStdString();
  const QStringList lines = QString::fromUtf8(added.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  const QString id = lines.first();
  EXPECT_EQ(id.size(), 32);
  // One line per status change, in order, ending with "done".
  QStringList statuses;
  for (const QString& line : lines.mid(1)) statuses << line.section(QLatin1Char('\t'), 1, 1);
  EXPECT_EQ(statuses, QStringList({"queued", "extracting_audio", "transcribing", "processing", "done"}));

  const LocalJob job = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite")).get_job(id);
  EXPECT_EQ(job.status, QStringLiteral("done"));
  EXPECT_EQ(run({QStringLiteral("show"), id, QStringLiteral("--field"), QStringLiteral("subtitles")}).out, job.subtitles.toUtf8());
  EXPECT_EQ(run({QStringLiteral("show"), id, QStringLiteral("--field"), QStringLiteral("words_json")}).out, job.words_json.toUtf8());

  const json shown = run_json({QStringLiteral("show"), id, QStringLiteral("--json")});
  EXPECT_EQ(shown.begin().key(), "id");
  EXPECT_EQ(shown["words_json"], job.words_json.toStdString());
  EXPECT_EQ(shown["screenshots_json"], "[]");
  EXPECT_EQ(shown["status"], "done");

  const json listed = run_json({QStringLiteral("list"), QStringLiteral("--json")});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id.toStdString());
  EXPECT_EQ(listed[0]["original_filename"], "Лекция.mp4");

  // Export of the transcript tab as text, the way the job view does it.
  const CliRun exported = run({QStringLiteral("export"), id, QStringLiteral("--tab"), QStringLiteral("transcript"),
                               QStringLiteral("--out"), tmp.file(QStringLiteral("out/t")), QStringLiteral("--filter"),
                               QStringLiteral("Text (*.txt)")});
  ASSERT_EQ(exported.status, 0) << exported.err.toStdString();
  EXPECT_EQ(QString::fromUtf8(read_bytes(tmp.file(QStringLiteral("out/t.txt")))).left(24),
            QStringLiteral("Полная транскрибация\n\n") + job.transcript.left(2));
}

TEST_F(Cli, SettingsHideSecretsAndUsageErrorsExitWithTwo) {
  const json s = run_json({QStringLiteral("settings"), QStringLiteral("--json")});
  EXPECT_EQ(s["deepgramApiKey"], "set");
  EXPECT_EQ(s["groqApiKey"], "not set");
  EXPECT_EQ(s["textAiProvider"], "local_template");
  EXPECT_EQ(s.size(), 26u);
  const CliRun settings_text = run({QStringLiteral("settings")});
  EXPECT_FALSE(settings_text.out.contains("dg-cli-key"));

  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({QStringLiteral("frobnicate")}).status, 2);
  EXPECT_EQ(run({QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("sonix"), QStringLiteral("x")}).status, 2);
  EXPECT_EQ(run({QStringLiteral("show"), QStringLiteral("no-such-job")}).status, 1);
  // No media among the paths: a failure a script can tell.
  QDir().mkpath(tmp.file(QStringLiteral("empty")));
  const CliRun nothing = run({QStringLiteral("add"), tmp.file(QStringLiteral("empty"))});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(QString::fromUtf8(nothing.err), QStringLiteral("Медиафайлы не найдены.\n"));
  EXPECT_TRUE(nothing.out.isEmpty());
}

TEST_F(Cli, RefusesADataFolderInUse) {
  auto settings = make_settings(root());
  LocalTranscriberService running(settings, LocalJobStore(settings->database_path), shared_default_http_client(),
                                  shared_default_process_runner());
  const CliRun r = run({QStringLiteral("add"), tmp.file(QStringLiteral("x.wav"))});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(QString::fromUtf8(r.err).contains(QStringLiteral("уже запущен"))) << r.err.toStdString();
  // Reading does not need the lock.
  EXPECT_EQ(run({QStringLiteral("list")}).status, 0);
}

TEST_F(Cli, SpeakersRunsTheStageAndWaits) {
  auto settings = make_settings(root());
  QString id;
  {
    LocalJobStore store(settings->database_path);
    const LocalJob job = store.create_job(tmp.file(QStringLiteral("s.wav")), QStringLiteral("local_whisper"));
    id = job.id;
    write_bytes(tmp.file(QStringLiteral("s.mp3")), "mp3");
    store.update_job(id, {{QStringLiteral("status"), QStringLiteral("done")},
                          {QStringLiteral("transcript"), QStringLiteral("Да нет")},
                          {QStringLiteral("audio_path"), tmp.file(QStringLiteral("s.mp3"))},
                          {QStringLiteral("words_json"), QStringLiteral(R"([{"word": "Да", "start": 0.1, "end": 0.3}, {"word": "нет", "start": 1.5, "end": 1.7}])")}});
  }
  install_worker_interpreter(root());
  install_worker_script(root(), "import json\nprint(json.dumps({'segments': [{'start': 0, 'end': 1, 'speaker': 'A'}, {'start': 1, 'end': 2, 'speaker': 'B'}]}))\n");
  qputenv("HF_TOKEN", "hf_cli");
  const CliRun r = run({QStringLiteral("speakers"), id});
  qunsetenv("HF_TOKEN");
  ASSERT_EQ(r.status, 0) << r.err.toStdString();
  const QString speakers = LocalJobStore(settings->database_path).get_job(id).speakers;
  EXPECT_TRUE(speakers.contains(QStringLiteral("B"))) << speakers.toStdString();
  EXPECT_EQ(QString::fromUtf8(r.out), speakers + QStringLiteral("\n"));
  // A job without a transcript is refused with the stage's own message.
  LocalJobStore store(settings->database_path);
  const LocalJob empty = store.create_job(tmp.file(QStringLiteral("e.wav")), QStringLiteral("local_whisper"));
  const CliRun refused = run({QStringLiteral("speakers"), empty.id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(QString::fromUtf8(refused.err).contains(QStringLiteral("Сначала нужна готовая транскрибация.")));
}

TEST_F(Cli, RetryFollowsTheJobAndDeleteNeedsConfirmation) {
  const QString media = tmp.file(QStringLiteral("in/r.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 1.0);
  const CliRun added = run({QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
  ASSERT_EQ(added.status, 0) << added.err.toStdString();
  const QString id = QString::fromUtf8(added.out).section(QLatin1Char('\n'), 0, 0);

  const CliRun retried = run({QStringLiteral("retry"), id, QStringLiteral("--provider"), QStringLiteral("deepgram")});
  ASSERT_EQ(retried.status, 0) << retried.err.toStdString();
  EXPECT_TRUE(QString::fromUtf8(retried.out).startsWith(id + QStringLiteral("\n") + id +
                                                        QStringLiteral("\tqueued\tЗадание снова поставлено в очередь.\n")))
      << retried.out.toStdString();
  EXPECT_EQ(deepgram.request_count(), 2u);

  // Without a terminal and without --yes nothing is deleted.
  EXPECT_EQ(run({QStringLiteral("delete"), id}).status, 2);
  const QString audio = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite")).get_job(id).audio_path.value_or(QString());
  EXPECT_TRUE(QFileInfo::exists(audio));
  const CliRun deleted = run({QStringLiteral("delete"), id, QStringLiteral("--yes")});
  ASSERT_EQ(deleted.status, 0) << deleted.err.toStdString();
  EXPECT_EQ(QString::fromUtf8(deleted.out),
            QStringLiteral("Удаляю заданий: 1. Исходных записей будет перемещено в корзину: 1.\n"
                           "Удалено файлов: 2. Удалено записей: 1.\nИсходные записи перемещены в корзину: 1.\n"));
  EXPECT_FALSE(QFileInfo::exists(audio));
  EXPECT_FALSE(QFileInfo::exists(media));
  EXPECT_TRUE(QFileInfo::exists(tmp.file(QStringLiteral("home/.local/share/Trash/files/r.wav"))));
  EXPECT_EQ(run({QStringLiteral("show"), id}).status, 1);
}

TEST_F(Cli, ARetryKilledMidwayGetsItsResultBackAtTheNextStart) {
  const QString media = tmp.file(QStringLiteral("in/lecture.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 1.0);
  const CliRun added = run({QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
  ASSERT_EQ(added.status, 0) << added.err.toStdString();
  const QString id = QString::fromUtf8(added.out).section(QLatin1Char('\n'), 0, 0);
  const QString database = root() + QStringLiteral("/data/local-transcriber.sqlite");
  const LocalJob before = LocalJobStore(database).get_job(id);

  // The retry's request is held at the server while the program is killed.
  HeldDeepgram held;
  deepgram.set_handler(held.handler());
  QProcess retry;
  start(retry, {QStringLiteral("retry"), id});
  ASSERT_TRUE(eventually([&] { return held.arrived.load() > 0; }));
  EXPECT_EQ(LocalJobStore(database).get_job(id).status, QStringLiteral("transcribing"));
  retry.kill();  // SIGKILL
  ASSERT_TRUE(retry.waitForFinished(10000));
  held.release();

  // The next program to open the data folder finds the retry cut off.
  auto settings = make_settings(root());
  LocalTranscriberService next(settings, LocalJobStore(database), shared_default_http_client(),
                               shared_default_process_runner());
  const LocalJob after = next.store().get_job(id);
  EXPECT_EQ(after.status, QStringLiteral("done"));
  EXPECT_EQ(after.transcript, before.transcript);
  EXPECT_EQ(after.words_json, before.words_json);
  EXPECT_EQ(after.subtitles, before.subtitles);
  EXPECT_EQ(after.message.value_or(QString()), QStringLiteral("Повтор не удался, сохранен прежний результат."));
  EXPECT_TRUE(after.error.value_or(QString()).startsWith(QStringLiteral("Предыдущая обработка была прервана.")));
  EXPECT_FALSE(next.store().has_job_backup(id));
  EXPECT_EQ(integrity_check(database), QStringLiteral("ok"));
}

TEST_F(Cli, CtrlCStopsTheJobsItStartedAndExitsWith130) {
  const QString media = tmp.file(QStringLiteral("in/talk.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 1.0);
  HeldDeepgram held;
  deepgram.set_handler(held.handler());
  QProcess add;
  start(add, {QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
  ASSERT_TRUE(eventually([&] { return held.arrived.load() > 0; }));
  ::kill(static_cast<pid_t>(add.processId()), SIGINT);
  ASSERT_TRUE(add.waitForFinished(60000));
  held.release();
  EXPECT_EQ(add.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(add.exitCode(), 130);
  const QString id = QString::fromUtf8(add.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0);
  const LocalJob job = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite")).get_job(id);
  EXPECT_EQ(job.status, QStringLiteral("error"));
  EXPECT_EQ(job.error.value_or(QString()), QStringLiteral("Остановлено пользователем."));
  EXPECT_EQ(job.message.value_or(QString()), QStringLiteral("Обработка остановлена."));
  EXPECT_TRUE(QString::fromUtf8(add.readAllStandardError()).startsWith(QStringLiteral("Останавливаю задания")));
}

TEST_F(Cli, AnFfmpegStartedByAKilledProgramEndsWithIt) {
  const QString media = tmp.file(QStringLiteral("in/long.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 60.0);
  const QString bin = tmp.file(QStringLiteral("bin"));
  const QString pid_file = tmp.file(QStringLiteral("ffmpeg.pid"));
  write_slow_ffmpeg(bin, pid_file);
  ScopedEnv path("PATH", (bin + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());

  QProcess add;
  start(add, {QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
  ASSERT_TRUE(eventually([&] { return !read_bytes(pid_file).trimmed().isEmpty(); }));
  const qint64 ffmpeg = read_bytes(pid_file).trimmed().toLongLong();
  add.kill();  // SIGKILL: no handler of the program runs
  ASSERT_TRUE(add.waitForFinished(10000));
  EXPECT_TRUE(eventually([&] { return process_gone(ffmpeg); }));

  // The next start finds the job cut off, in a sound database.
  const QString database = root() + QStringLiteral("/data/local-transcriber.sqlite");
  auto settings = make_settings(root());
  LocalTranscriberService next(settings, LocalJobStore(database), shared_default_http_client(),
                               shared_default_process_runner());
  const std::vector<LocalJob> jobs = next.store().list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, QStringLiteral("error"));
  EXPECT_EQ(integrity_check(database), QStringLiteral("ok"));
}

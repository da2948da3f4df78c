// glasopis-cli as a user runs it: a real child process over a temporary data root, with a
// loopback server speaking Deepgram's API.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "core/ai_providers.h"
#include "core/cancel.h"
#include "platform/tools.h"
#include "service/service.h"
#include "support/ai_chat_server.h"
#include "support/deepgram_fixture.h"
#include "support/diarization_worker.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/process_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"

using namespace glasopis;
using namespace glasopis::testing;
using json = nlohmann::ordered_json;

namespace {

// What SQLite says of the database file after a program was killed over it.
QString integrity_check(const QString& database) {
  sqlite::Connection db(database);
  sqlite::Statement check = db.prepare("PRAGMA integrity_check");
  // A statement that yields no row gives the placeholder instead of reading a missing column, so a
  // comparison with "ok" still fails visibly.
  return check.step() ? check.text(0) : QStringLiteral("<no answer>");
}

}  // namespace

namespace {

// The outcome of one finished child process. Tests compare the streams after console_text has been
// applied to them.
struct CliRun {
  // Holds the exit code only for a normal exit. A crash or a kill leaves -1, so a dead process can
  // never pass for exit 0.
  int status = -1;
  QByteArray out;
  QByteArray err;
};

// Each test gets its own TempDir, so the data root, the home and the input media start empty every
// time. The loopback Deepgram answers every request with the fixture transcript until a test swaps
// its handler. Tests count its requests to tell whether a transcription really ran again.
class Cli : public ::testing::Test {
 protected:
  TempDir tmp;
  LoopbackServer deepgram{[](const RecordedRequest&) { return LoopbackReply::json(deepgram_fixture_json()); }};

  // The CLI is pointed here through LOCAL_TRANSCRIBER_ROOT. Tests that open
  // root()/data/local-transcriber.sqlite themselves see the same database the child wrote.
  QString root() const { return tmp.file(QStringLiteral("root")); }

  // Starts glasopis-cli on the test's data root and Deepgram.
  void start(QProcess& p, const QStringList& args) {
    // If GLASOPIS_BINARY_DIR is unset, the path collapses to "/glasopis-cli"; the start check
    // below then fails and prints that path.
    const QString binary = qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli");
    // Copies the test process's environment as it stands at this call. Variables a test sets just
    // before, with ScopedEnv or qputenv (PATH, OPENAI_*, OLLAMA_HOST, HF_TOKEN), therefore reach
    // the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root());
    env.insert(QStringLiteral("DEEPGRAM_API_URL"), deepgram.base_qurl());
    // A fixed key, so the settings test can require "set" and check that this text never appears
    // in any output.
    env.insert(QStringLiteral("DEEPGRAM_API_KEY"), QStringLiteral("dg-cli-key"));
    // Keeps the AI stage of a plain `add` local, so a job reaches "done" without any chat server
    // running.
    env.insert(QStringLiteral("TEXT_AI_PROVIDER"), QStringLiteral("local_template"));
    // Deleted sources go to the trash of a home of the test's own (see PrivateTrash).
    QDir().mkpath(tmp.file(QStringLiteral("home")));
    // HOME and XDG_DATA_HOME both point into tmp, so a deleted source lands in
    // home/.local/share/Trash/files, which the delete test looks for.
    env.insert(QStringLiteral("HOME"), tmp.file(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), tmp.file(QStringLiteral("home/.local/share")));
    p.setProcessEnvironment(env);
    p.start(binary, args);
    EXPECT_TRUE(p.waitForStarted(10000)) << binary.toStdString();
  }

  // Starts the child and blocks until it ends, reading both streams only after it has finished.
  CliRun run(const QStringList& args) {
    QProcess p;
    start(p, args);
    // Two minutes is the ceiling for any single command. A timeout is recorded as a failure, but
    // the result is still read below.
    EXPECT_TRUE(p.waitForFinished(120000));
    // A status of -1 stands for any exit that was not normal, so a crash shows as neither success
    // nor a usage error.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            glasopis::testing::console_text(p.readAllStandardOutput()),
            glasopis::testing::console_text(p.readAllStandardError())};
  }

  // A second of sine in `in/NAME` run through `add` with Deepgram; the new job's id.
  QString add_deepgram_job(const QString& name) {
    // Each caller passes its own name, so media from different tests never meet inside one
    // TempDir.
    const QString media = tmp.file(QStringLiteral("in/") + name);
    QDir().mkpath(tmp.file(QStringLiteral("in")));
    make_sine_media(media, 1.0);
    const CliRun added = run({QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
    EXPECT_EQ(added.status, 0) << added.err.toStdString();
    // The first line of `add` output is the new job's id; progress lines follow it. If `add`
    // failed this may be empty or junk, which is why callers assert the id's length of 32.
    return QString::fromUtf8(added.out).section(QLatin1Char('\n'), 0, 0);
  }

  // A non-zero status is recorded, but parsing still goes ahead. Output that is not JSON makes
  // json::parse throw, which fails the test with the exception.
  json run_json(const QStringList& args) {
    const CliRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    return json::parse(r.out.toStdString());
  }
};

// The version the top CMakeLists.txt gives the project.
QString project_version() {
  const QString cmake = QString::fromUtf8(read_bytes(source_path(QStringLiteral("CMakeLists.txt"))));
  // The captured group is the run of digits and dots after "project(Glasopis VERSION ". If no such
  // line is found it is empty, and the version test asserts against that.
  return QRegularExpression(QStringLiteral(R"(project\(Glasopis VERSION ([0-9.]+))")).match(cmake).captured(1);
}

// The commit the source tree is at, or nothing outside a git clone.
QString source_commit() {
  QProcess git;
  git.setWorkingDirectory(source_path(QString()));
  // Asks for the 12-character short hash of HEAD. The expected " (git …)" suffix is built from
  // this.
  git.start(QStringLiteral("git"), {QStringLiteral("rev-parse"), QStringLiteral("--short=12"), QStringLiteral("HEAD")});
  // Any failure gives an empty string: git missing (waitForFinished then returns false), a
  // timeout, a crash, or a non-zero exit outside a clone.
  if (!git.waitForFinished(30000) || git.exitStatus() != QProcess::NormalExit || git.exitCode() != 0) return QString();
  return QString::fromUtf8(git.readAllStandardOutput()).trimmed();
}

}  // namespace

TEST_F(Cli, SettingsThatCannotBeUsedAreToldOnTheErrorStream) {
  // Writes three entries: an out-of-range number, an array where a string is expected, and one
  // valid value. Only the first two should draw warnings.
  write_bytes(root() + QStringLiteral("/data/settings.json"),
              R"({"cloudJobsAtOnce": 99999999999, "defaultProvider": ["x"], "appearance": "dark"})");
  // Bad settings do not stop the command; it still exits 0 and reports them on stderr.
  const CliRun r = run({QStringLiteral("settings"), QStringLiteral("--json")});
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  // Exactly one non-empty stderr line per unusable key. The order asserted next, defaultProvider
  // before cloudJobsAtOnce, is part of the check.
  const QStringList warnings = QString::fromUtf8(r.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(warnings.size(), 2) << r.err.toStdString();
  EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("Настройка defaultProvider: "))) << r.err.toStdString();
  EXPECT_TRUE(warnings[1].startsWith(QStringLiteral("Настройка cloudJobsAtOnce: "))) << r.err.toStdString();
  const json s = json::parse(r.out.toStdString());
  // Both rejected keys fall back to the values an empty settings file gives, while the valid
  // "dark" is kept.
  EXPECT_EQ(s["cloudJobsAtOnce"], "3");
  EXPECT_EQ(s["defaultProvider"], "local_whisper");
  EXPECT_EQ(s["appearance"], "dark");
}

TEST_F(Cli, VersionNamesTheProjectVersionAndTheCommit) {
  const QString version = project_version();
  ASSERT_FALSE(version.isEmpty());
  const QString commit = source_commit();
  // (Without git, as on a Windows machine as a rule, the commit the program names is not known here.)
  const bool no_git = QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty();
  // For example: "glasopis-cli (Гласопис) " + version + " (git <12 hex chars>)\n", or the same
  // line without the parenthesis when source_commit is empty.
  const QString expected = QStringLiteral("glasopis-cli (Гласопис) ") + version +
                           (commit.isEmpty() ? QString() : QStringLiteral(" (git %1)").arg(commit)) + QLatin1Char('\n');
  // Both spellings must print byte-identical text and exit 0.
  for (const QString& option : {QStringLiteral("--version"), QStringLiteral("-v")}) {
    const CliRun r = run({option});
    EXPECT_EQ(r.status, 0);
    if (no_git) {
      EXPECT_TRUE(QString::fromUtf8(r.out).startsWith(QStringLiteral("glasopis-cli (Гласопис) ") + version));
    } else {
      EXPECT_EQ(QString::fromUtf8(r.out), expected);
    }
  }
}

TEST_F(Cli, HelpGivesEveryCommandALineAndEachCommandItsOptions) {
  const CliRun help = run({QStringLiteral("--help")});
  ASSERT_EQ(help.status, 0);
  // The short option must give exactly the same bytes as --help.
  EXPECT_EQ(run({QStringLiteral("-h")}).out, help.out);
  // "  add [--provider …] PATH..." followed by its one line of explanation.
  const QRegularExpression entry(QStringLiteral(R"(^  ([a-z]+) (.*)\n      \S[^\n]*$)"),
                                 QRegularExpression::MultilineOption);
  QStringList commands;
  // With MultilineOption, ^ and $ match at line boundaries. An entry is two spaces, a lowercase
  // name, a space and its synopsis, then a line indented six spaces whose first character is not
  // blank. Option lines and headers do not fit that shape and are not collected.
  for (auto it = entry.globalMatch(QString::fromUtf8(help.out)); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    const QString name = m.captured(1);
    const QString synopsis = m.captured(2);
    commands << name;
    SCOPED_TRACE(name.toStdString());

    // Runs each collected command's own help, one child process per command.
    const CliRun own = run({name, QStringLiteral("--help")});
    EXPECT_EQ(own.status, 0);
    const QString text = QString::fromUtf8(own.out);
    // The usage line must repeat the top-level synopsis verbatim, so the two help texts cannot
    // drift apart.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Использование: glasopis-cli %1 %2\n").arg(name, synopsis)))
        << own.out.toStdString();
    // Every option of the synopsis is explained.
    const QString options = text.section(QStringLiteral("Параметры:\n"), 1);
    // Every "--word" in the synopsis must open a line after "Параметры:". The startsWith branch is
    // needed because section drops the separator, so the first option has no "\n" before it.
    for (auto opt = QRegularExpression(QStringLiteral("--[a-z]+")).globalMatch(synopsis); opt.hasNext();) {
      const QString option = opt.next().captured(0);
      EXPECT_TRUE(options.contains(QStringLiteral("\n  ") + option) ||
                  options.startsWith(QStringLiteral("  ") + option))
          << option.toStdString();
    }
    // The command is one the program runs: its own parser refuses the unknown option.
    const CliRun refused = run({name, QStringLiteral("--no-such-option")});
    // Status 2 is the usage-error status used throughout these tests. Each command is expected to
    // reject the unknown option with it.
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(QString::fromUtf8(refused.err).startsWith(QStringLiteral("Неизвестный параметр: --no-such-option")))
        << refused.err.toStdString();
  }
  // The exact list and order of commands in the help. A command added without a help entry, or
  // listed out of order, fails here.
  EXPECT_EQ(commands, QStringList({"add", "record", "list", "show", "settings", "speakers", "retry", "resume", "ai",
                                   "translate", "delete", "export", "search", "glossary"}));
  // An unknown command stays a usage error even when --help follows it.
  EXPECT_EQ(run({QStringLiteral("frobnicate"), QStringLiteral("--help")}).status, 2);
}

TEST_F(Cli, AskingACommandForHelpNeverRunsIt) {
  auto settings = make_settings(root());
  // The job is created directly in the store; no CLI process has touched it.
  const LocalJob job =
      LocalJobStore(settings->database_path).create_job(tmp.file(QStringLiteral("x.wav")), QStringLiteral("deepgram"));
  // --help comes after real arguments, including --yes. It must still only print usage.
  const CliRun r = run({QStringLiteral("delete"), job.id, QStringLiteral("--yes"), QStringLiteral("--help")});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.startsWith("Использование: glasopis-cli delete")) << r.out.toStdString();
  // The job can still be read, so the delete did not run.
  EXPECT_EQ(LocalJobStore(settings->database_path).get_job(job.id).id, job.id);
  // After "--" it is an argument like any other.
  EXPECT_EQ(run({QStringLiteral("show"), QStringLiteral("--"), QStringLiteral("--help")}).status, 1);
}

TEST_F(Cli, AddDrivesAJobToDoneAndShowGivesTheStoredText) {
  // A Cyrillic file name carries non-ASCII text through argv and into original_filename.
  const QString media = tmp.file(QStringLiteral("in/Лекция.mp4"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 1.0);

  const CliRun added = run({QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
  ASSERT_EQ(added.status, 0) << added.err.toStdString();
  const QStringList lines = QString::fromUtf8(added.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  const QString id = lines.first();
  // Ids are 32 characters long. Other tests rely on this to recognise a valid first line.
  EXPECT_EQ(id.size(), 32);
  // One line per status or message change, in order, ending with "done"; the upload's progress
  // is among them.
  QStringList statuses;
  // Lines after the first read "id\tstatus\tmessage". Consecutive repeats of a status are
  // collapsed, because progress lines repeat a status with new messages: transcribing,
  // transcribing, processing becomes transcribing, processing. A status that came back later would
  // remain and break the expected list.
  for (const QString& line : lines.mid(1)) {
    const QString status = line.section(QLatin1Char('\t'), 1, 1);
    if (statuses.isEmpty() || statuses.last() != status) statuses << status;
  }
  EXPECT_EQ(statuses, QStringList({"queued", "extracting_audio", "transcribing", "processing", "done"}));
  // The upload-finished message must appear as its own line under the transcribing status.
  EXPECT_TRUE(lines.contains(id + QStringLiteral("\ttranscribing\tАудио отправлено в Deepgram, жду ответа.")))
      << added.out.toStdString();

  // Reads back the database the child process wrote, through the test's own store.
  const LocalJob job = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite")).get_job(id);
  EXPECT_EQ(job.status, QStringLiteral("done"));
  // --field prints the raw stored field with nothing added, so it must be byte-identical to the
  // store's value.
  EXPECT_EQ(run({QStringLiteral("show"), id, QStringLiteral("--field"), QStringLiteral("subtitles")}).out,
            job.outputs[u"subtitles"].toUtf8());
  EXPECT_EQ(run({QStringLiteral("show"), id, QStringLiteral("--field"), QStringLiteral("words_json")}).out,
            job.words_json.toUtf8());

  // ordered_json keeps the printed key order, so checking the first key checks that "id" really
  // comes first in the output.
  const json shown = run_json({QStringLiteral("show"), id, QStringLiteral("--json")});
  EXPECT_EQ(shown.begin().key(), "id");
  EXPECT_EQ(shown["words_json"], job.words_json.toStdString());
  // A job without screenshots reports the string "[]", not null.
  EXPECT_EQ(shown["screenshots_json"], "[]");
  EXPECT_EQ(shown["status"], "done");

  const json listed = run_json({QStringLiteral("list"), QStringLiteral("--json")});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id.toStdString());
  EXPECT_EQ(listed[0]["original_filename"], "Лекция.mp4");

  // Export of the transcript tab as text, the way the job view does it.
  const CliRun exported =
      run({QStringLiteral("export"), id, QStringLiteral("--tab"), QStringLiteral("transcript"), QStringLiteral("--out"),
           tmp.file(QStringLiteral("out/t")), QStringLiteral("--filter"), QStringLiteral("Text (*.txt)")});
  // The output path has no extension, so the "Text (*.txt)" filter picks it and the file becomes
  // out/t.txt.
  ASSERT_EQ(exported.status, 0) << exported.err.toStdString();
  // The header "Полная транскрибация\n\n" is 22 characters. Adding the first two characters of the
  // transcript gives the 24 compared here.
  EXPECT_EQ(QString::fromUtf8(console_text(read_bytes(tmp.file(QStringLiteral("out/t.txt"))))).left(24),
            QStringLiteral("Полная транскрибация\n\n") + job.transcript.left(2));

  // WebVTT for the subtitles, JSON for the whole job (an empty tab does not stop it).
  const auto export_to = [&](const char* tab, const char* out) {
    // No filter is given, so the format comes from the extension of the output name.
    return run({QStringLiteral("export"), id, QStringLiteral("--tab"), QString::fromUtf8(tab), QStringLiteral("--out"),
                tmp.file(QString::fromUtf8(out))});
  };
  ASSERT_EQ(export_to("subtitles", "out/s.vtt").status, 0);
  // WebVTT output starts with its header, a blank line, cue number 1, and a time within the first
  // minute.
  EXPECT_TRUE(console_text(read_bytes(tmp.file(QStringLiteral("out/s.vtt")))).startsWith("WEBVTT\n\n1\n00:00:"));
  // The faq tab may be empty. With a .json name the whole job is exported regardless of the tab.
  ASSERT_EQ(export_to("faq", "out/job.json").status, 0);
  const QByteArray bytes = read_bytes(tmp.file(QStringLiteral("out/job.json")));
  const json whole = json::parse(bytes.constData(), bytes.constData() + bytes.size());
  EXPECT_EQ(whole["id"], id.toStdString());
  EXPECT_EQ(whole["outputs"]["transcript"], job.transcript.toStdString());
  // The exported words array has as many entries as the job's parsed words.
  EXPECT_EQ(whole["words"].size(), job.words().size());
  // A WebVTT file is refused for the transcript tab with exit 1, and the message names the format.
  const CliRun refused = export_to("transcript", "out/transcript.vtt");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.contains("WebVTT")) << refused.err.toStdString();

  // A file that is already there stays unless --force says to replace it.
  const QByteArray before = read_bytes(tmp.file(QStringLiteral("out/s.vtt")));
  // Marks the existing file, so it is plain to see whether the next export touched it.
  write_bytes(tmp.file(QStringLiteral("out/s.vtt")), "kept");
  const CliRun kept = export_to("subtitles", "out/s.vtt");
  EXPECT_EQ(kept.status, 1);
  // Without --force the export refuses with exit 1, names the option, and leaves "kept" in place.
  EXPECT_TRUE(kept.err.contains("--force")) << kept.err.toStdString();
  EXPECT_EQ(read_bytes(tmp.file(QStringLiteral("out/s.vtt"))), QByteArray("kept"));
  const CliRun forced =
      run({QStringLiteral("export"), id, QStringLiteral("--tab"), QStringLiteral("subtitles"), QStringLiteral("--out"),
           tmp.file(QStringLiteral("out/s.vtt")), QStringLiteral("--force")});
  ASSERT_EQ(forced.status, 0) << forced.err.toStdString();
  // The forced export reproduces the first export byte for byte.
  EXPECT_EQ(read_bytes(tmp.file(QStringLiteral("out/s.vtt"))), before);
}

TEST_F(Cli, SettingsHideSecretsAndUsageErrorsExitWithTwo) {
  const json s = run_json({QStringLiteral("settings"), QStringLiteral("--json")});
  // Secrets are reported only as "set" or "not set". This one comes from DEEPGRAM_API_KEY in the
  // child's environment.
  EXPECT_EQ(s["deepgramApiKey"], "set");
  EXPECT_EQ(s["groqApiKey"], "not set");
  EXPECT_EQ(s["textAiProvider"], "local_template");
  // The JSON has exactly one entry per known settings key: none missing and none extra.
  EXPECT_EQ(s.size(), static_cast<std::size_t>(settings_keys().size()));  // every key of the settings table
  EXPECT_EQ(s["appearance"], "system");
  EXPECT_EQ(s["whisperServerApiKey"], "not set");
  EXPECT_EQ(s["cloudJobsAtOnce"], "3");
  // The human-readable form must not leak the key either.
  const CliRun settings_text = run({QStringLiteral("settings")});
  EXPECT_FALSE(settings_text.out.contains("dg-cli-key"));

  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({QStringLiteral("frobnicate")}).status, 2);
  // The path "x" does not exist, yet the unknown provider yields 2 rather than 1. The option is
  // rejected as a usage error.
  EXPECT_EQ(
      run({QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("rev_ai"), QStringLiteral("x")}).status,
      2);
  // An unknown job id is a failure (1), not a usage error.
  EXPECT_EQ(run({QStringLiteral("show"), QStringLiteral("no-such-job")}).status, 1);
  // No media among the paths: a failure a script can tell.
  QDir().mkpath(tmp.file(QStringLiteral("empty")));
  // A folder with no media in it is exit 1. Only the exact message goes to stderr, and stdout
  // stays empty.
  const CliRun nothing = run({QStringLiteral("add"), tmp.file(QStringLiteral("empty"))});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(QString::fromUtf8(nothing.err), QStringLiteral("Медиафайлы не найдены.\n"));
  EXPECT_TRUE(nothing.out.isEmpty());
}

// A job the user stopped is listed as "stopped"; the row keeps "error" and the stop text, so
// readers of the database see what they always saw.
TEST_F(Cli, ListShowsAStoppedJobAsStopped) {
  auto settings = make_settings(root());
  LocalJobStore store(settings->database_path);
  // Both jobs get status "error" and differ only in their error text. CancelledError's message is
  // the text that marks a stop by the user.
  const QString stopped = store.create_job(tmp.file(QStringLiteral("a.wav")), QStringLiteral("deepgram")).id;
  const QString failed = store.create_job(tmp.file(QStringLiteral("b.wav")), QStringLiteral("deepgram")).id;
  store.update_job(stopped, {{QStringLiteral("status"), QStringLiteral("error")},
                             {QStringLiteral("error"), CancelledError().message()}});
  store.update_job(failed, {{QStringLiteral("status"), QStringLiteral("error")},
                            {QStringLiteral("error"), QStringLiteral("Нет сети.")}});
  // `list --json` turns a stored error carrying the stop text into "stopped" and leaves other
  // errors as "error".
  const json listed = run_json({QStringLiteral("list"), QStringLiteral("--json")});
  ASSERT_EQ(listed.size(), 2u);
  for (const json& row : listed) {
    EXPECT_EQ(row["status"], row["id"] == stopped.toStdString() ? "stopped" : "error") << row.dump();
  }
  // The tab-separated list applies the same mapping as the JSON form.
  const QString lines = QString::fromUtf8(run({QStringLiteral("list")}).out);
  EXPECT_TRUE(lines.contains(stopped + QStringLiteral("\tstopped\t"))) << lines.toStdString();
  EXPECT_TRUE(lines.contains(failed + QStringLiteral("\terror\t"))) << lines.toStdString();
  // The stored row still says "error"; the mapping exists only in the output.
  EXPECT_EQ(store.get_job(stopped).status, QStringLiteral("error"));
}

TEST_F(Cli, RefusesADataFolderInUse) {
  auto settings = make_settings(root());
  // While this service object lives in the test process it holds the data folder. Every CLI
  // command that changes jobs must then exit with 3.
  LocalTranscriberService running(settings, LocalJobStore(settings->database_path), shared_default_http_client(),
                                  shared_default_process_runner());
  // The media path does not exist, yet the result is 3 rather than 1: the lock is checked first.
  const CliRun r = run({QStringLiteral("add"), tmp.file(QStringLiteral("x.wav"))});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(QString::fromUtf8(r.err).contains(QStringLiteral("уже запущен"))) << r.err.toStdString();
  // Reading does not need the lock.
  EXPECT_EQ(run({QStringLiteral("list")}).status, 0);
  // Deleting does: the other program may be running the job.
  const QString source = tmp.file(QStringLiteral("in/running.wav"));
  write_bytes(source, "audio");
  // Created through the running service's own store and marked "transcribing", as if that program
  // were processing it.
  const LocalJob job = running.store().create_job(source, QStringLiteral("deepgram"));
  running.store().update_job(job.id, {{QStringLiteral("status"), QStringLiteral("transcribing")}});
  // Delete is refused with the same lock status and message as `add`.
  const CliRun refused = run({QStringLiteral("delete"), job.id, QStringLiteral("--yes")});
  EXPECT_EQ(refused.status, 3);
  EXPECT_TRUE(QString::fromUtf8(refused.err).contains(QStringLiteral("уже запущен"))) << refused.err.toStdString();
  // Both the job's status and its source file are untouched after the refusal.
  EXPECT_EQ(running.store().get_job(job.id).status, QStringLiteral("transcribing"));
  EXPECT_TRUE(QFileInfo::exists(source));
}

TEST_F(Cli, SpeakersRunsTheStageAndWaits) {
  // The diarization worker installed below is a Python script, so the test cannot run without an
  // interpreter.
  if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  auto settings = make_settings(root());
  QString id;
  {
    LocalJobStore store(settings->database_path);
    const LocalJob job = store.create_job(tmp.file(QStringLiteral("s.wav")), QStringLiteral("local_whisper"));
    id = job.id;
    write_bytes(tmp.file(QStringLiteral("s.mp3")), "mp3");
    // A finished job with two timed words, at 0.1–0.3 s and 1.5–1.7 s, and an audio_path pointing
    // at a file that exists.
    store.update_job(
        id,
        {{QStringLiteral("status"), QStringLiteral("done")},
         {QStringLiteral("transcript"), QStringLiteral("Да нет")},
         {QStringLiteral("audio_path"), tmp.file(QStringLiteral("s.mp3"))},
         {QStringLiteral("words_json"),
          QStringLiteral(R"([{"word": "Да", "start": 0.1, "end": 0.3}, {"word": "нет", "start": 1.5, "end": 1.7}])")}});
  }
  install_worker_interpreter(root());
  // The worker prints fixed segments, A for 0–1 s and B for 1–2 s. "Да" at 0.1 s falls in A and
  // becomes "Спикер 1 [00:00]"; "нет" at 1.5 s falls in B and becomes "Спикер 2 [00:01]".
  install_worker_script(root(),
                        "import json\nprint(json.dumps({'segments': [{'start': 0, 'end': 1, 'speaker': 'A'}, {'start': "
                        "1, 'end': 2, 'speaker': 'B'}]}))\n");
  // Set in the test process, so start() passes it on to the child. It is unset right after, so no
  // later test inherits it.
  qputenv("HF_TOKEN", "hf_cli");
  const CliRun r = run({QStringLiteral("speakers"), id});
  qunsetenv("HF_TOKEN");
  ASSERT_EQ(r.status, 0) << r.err.toStdString();
  const QString speakers = LocalJobStore(settings->database_path).get_job(id).outputs[u"speakers"];
  EXPECT_EQ(speakers.toStdString(), "# Спикеры\n\n## Спикер 1 [00:00]\nДа\n\n## Спикер 2 [00:01]\nнет\n");
  // The command prints the stored speakers view followed by one newline.
  EXPECT_EQ(QString::fromUtf8(r.out), speakers + QStringLiteral("\n"));

  // Names from the terminal reach the stored speakers view, the subtitles and the exports; the
  // stage is not run again for them.
  const CliRun named = run({QStringLiteral("speakers"), id, QStringLiteral("--name"), QStringLiteral("1=Анна"),
                            QStringLiteral("--name"), QStringLiteral("2=Борис")});
  // Each --name takes the form NUMBER=NAME and renames that speaker in the stored outputs.
  ASSERT_EQ(named.status, 0) << named.err.toStdString();
  const LocalJob renamed = LocalJobStore(settings->database_path).get_job(id);
  EXPECT_EQ(renamed.outputs[u"speakers"].toStdString(), "# Спикеры\n\n## Анна [00:00]\nДа\n\n## Борис [00:01]\nнет\n");
  EXPECT_EQ(QString::fromUtf8(named.out), renamed.outputs[u"speakers"] + QStringLiteral("\n"));
  // The subtitles are rewritten with "Name: text" prefixes for the new names.
  EXPECT_TRUE(renamed.outputs[u"subtitles"].contains(QStringLiteral("Анна: Да")) &&
              renamed.outputs[u"subtitles"].contains(QStringLiteral("Борис: нет")))
      << renamed.outputs[u"subtitles"].toStdString();
  // Both exports are made from the renamed outputs, so each must contain a new name.
  for (const auto& [tab, file] : {std::pair{"speakers", "named.md"}, std::pair{"subtitles", "named.srt"}}) {
    const QString out = tmp.file(QLatin1String(file));
    const CliRun exported =
        run({QStringLiteral("export"), id, QStringLiteral("--tab"), QLatin1String(tab), QStringLiteral("--out"), out});
    ASSERT_EQ(exported.status, 0) << exported.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(read_bytes(out)).contains(QStringLiteral("Борис"))) << tab;
  }
  const CliRun unknown = run({QStringLiteral("speakers"), id, QStringLiteral("--name"), QStringLiteral("3=Вера")});
  // A speaker number the job does not have is a failure (1), and the message names that number.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(QString::fromUtf8(unknown.err).contains(QStringLiteral("Спикера 3 нет"))) << unknown.err.toStdString();
  // A --name value without "=" is a usage error (2).
  EXPECT_EQ(run({QStringLiteral("speakers"), id, QStringLiteral("--name"), QStringLiteral("Вера")}).status, 2);
  // A job without a transcript is refused with the stage's own message.
  LocalJobStore store(settings->database_path);
  // A new job with no transcript, on which the speakers stage is expected to refuse to run.
  const LocalJob empty = store.create_job(tmp.file(QStringLiteral("e.wav")), QStringLiteral("local_whisper"));
  const CliRun refused = run({QStringLiteral("speakers"), empty.id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(QString::fromUtf8(refused.err).contains(QStringLiteral("Сначала нужна готовая транскрибация.")));
}

// A job transcribed again by another provider: the Whisper API ids are accepted like the others.
TEST_F(Cli, RetryWithAWhisperApiProvider) {
  // An OpenAI-style transcription server. Its reply carries the text, a language name, one segment
  // and two timed words.
  LoopbackServer openai([](const RecordedRequest&) {
    return LoopbackReply::json(R"({"text":"Привет, мир.","language":"russian","duration":1.0,
      "segments":[{"start":0.0,"end":1.0,"text":"Привет, мир."}],
      "words":[{"word":"Привет","start":0.1,"end":0.5},{"word":"мир","start":0.6,"end":0.9}]})");
  });
  // The base URL ends in /v1, so the request path the server records is /v1/audio/transcriptions.
  const ScopedEnv base("OPENAI_BASE_URL", openai.base_qurl().toUtf8() + "/v1");
  const ScopedEnv key("OPENAI_API_KEY", QByteArray("sk-cli-key-0123456789"));
  // The job is first made and finished with Deepgram, then transcribed again by the other
  // provider.
  const QString id = add_deepgram_job(QStringLiteral("w.wav"));
  ASSERT_EQ(id.size(), 32);

  const CliRun retried =
      run({QStringLiteral("retry"), id, QStringLiteral("--provider"), QStringLiteral("openai_whisper")});
  ASSERT_EQ(retried.status, 0) << retried.err.toStdString();
  // The retry sends exactly one request to the Whisper API server.
  ASSERT_EQ(openai.request_count(), 1u);
  EXPECT_EQ(openai.requests().front().path, "/v1/audio/transcriptions");
  const LocalJob job = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite")).get_job(id);
  EXPECT_EQ(job.provider, QStringLiteral("openai_whisper"));
  EXPECT_EQ(job.transcript, QStringLiteral("Привет, мир."));
  // The language name "russian" from the reply is stored as the code "ru".
  EXPECT_EQ(job.language, QStringLiteral("ru"));
  // punctuated_word comes from the reply's text: "Привет" becomes "Привет," and "мир" becomes
  // "мир.", following the punctuation in "Привет, мир.".
  EXPECT_EQ(job.words_json,
            QStringLiteral(R"([{"word": "Привет", "start": 0.1, "end": 0.5, "punctuated_word": "Привет,"}, )"
                           R"({"word": "мир", "start": 0.6, "end": 0.9, "punctuated_word": "мир."}])"));
  // The API key given through the environment must not be echoed in the output.
  EXPECT_FALSE(retried.out.contains("sk-cli-key"));
}

TEST_F(Cli, RetryFollowsTheJobAndDeleteNeedsConfirmation) {
  const QString id = add_deepgram_job(QStringLiteral("r.wav"));
  ASSERT_EQ(id.size(), 32);

  const CliRun retried = run({QStringLiteral("retry"), id, QStringLiteral("--provider"), QStringLiteral("deepgram")});
  ASSERT_EQ(retried.status, 0) << retried.err.toStdString();
  // Like `add`, a retry prints the id alone first, then a queued line with its own message.
  EXPECT_TRUE(QString::fromUtf8(retried.out)
                  .startsWith(id + QStringLiteral("\n") + id +
                              QStringLiteral("\tqueued\tЗадание снова поставлено в очередь.\n")))
      << retried.out.toStdString();
  // Two requests in total: one from `add` and one from the retry.
  EXPECT_EQ(deepgram.request_count(), 2u);

  // "resume" queues the job keeping what it stored; an engine that cannot continue runs it again.
  const CliRun resumed = run({QStringLiteral("resume"), id});
  ASSERT_EQ(resumed.status, 0) << resumed.err.toStdString();
  EXPECT_TRUE(QString::fromUtf8(resumed.out)
                  .startsWith(id + QStringLiteral("\n") + id +
                              QStringLiteral("\tqueued\tЗадание продолжится с места остановки.\n")))
      << resumed.out.toStdString();
  // Three requests: Deepgram cannot continue a cut-off upload, so resume transcribed the job
  // again.
  EXPECT_EQ(deepgram.request_count(), 3u);
  // resume without an id is a usage error.
  EXPECT_EQ(run({QStringLiteral("resume")}).status, 2);

  // Without a terminal and without --yes nothing is deleted.
  EXPECT_EQ(run({QStringLiteral("delete"), id}).status, 2);
  // The path of the job's extracted audio, which must exist before the delete and be gone after
  // it.
  const QString audio = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite"))
                            .get_job(id)
                            .audio_path.value_or(QString());
  EXPECT_TRUE(QFileInfo::exists(audio));
  // --yes stands in for the confirmation that, without a terminal, is otherwise missing.
  const CliRun deleted = run({QStringLiteral("delete"), id, QStringLiteral("--yes")});
  ASSERT_EQ(deleted.status, 0) << deleted.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(audio));
#ifndef Q_OS_WIN
  // (Windows' Recycle Bin cannot be pointed at a test folder.)
  EXPECT_EQ(QString::fromUtf8(deleted.out),
            QStringLiteral("Удаляю заданий: 1. В корзину будет перемещена 1 исходная запись.\n"
                           "Удалено файлов: 2. Удалено записей: 1.\nИсходные записи перемещены в корзину: 1.\n"));
  // The source has left in/ and landed in the trash under the test's own HOME.
  EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("in/r.wav"))));
  EXPECT_TRUE(QFileInfo::exists(tmp.file(QStringLiteral("home/.local/share/Trash/files/r.wav"))));
#endif
  // The deleted job is no longer found (exit 1).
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
  // The finished result before the retry, which later recovery must restore unchanged.
  const LocalJob before = LocalJobStore(database).get_job(id);

  // The retry's request is held at the server while the program is killed.
  HeldDeepgram held;
  // From now on each Deepgram request is held at the server until release().
  deepgram.set_handler(held.handler());
  QProcess retry;
  // Starts the child without waiting for it, so the test can kill it while its request hangs.
  start(retry, {QStringLiteral("retry"), id});
  // Waits until the retry's upload has reached the server. At that point the job is
  // mid-transcription.
  ASSERT_TRUE(eventually([&] { return held.arrived.load() > 0; }));
  EXPECT_EQ(LocalJobStore(database).get_job(id).status, QStringLiteral("transcribing"));
  retry.kill();  // SIGKILL
  ASSERT_TRUE(retry.waitForFinished(10000));
  // Released only once the child is dead, so the held reply reaches no one.
  held.release();

  // The next program to open the data folder finds the retry cut off.
  auto settings = make_settings(root());
  // Constructing the service in the test process runs the start-up handling of jobs cut off by a
  // dead program.
  LocalTranscriberService next(settings, LocalJobStore(database), shared_default_http_client(),
                               shared_default_process_runner());
  const LocalJob after = next.store().get_job(id);
  // The earlier finished result is back: status, transcript, words and subtitles as in `before`.
  EXPECT_EQ(after.status, QStringLiteral("done"));
  EXPECT_EQ(after.transcript, before.transcript);
  EXPECT_EQ(after.words_json, before.words_json);
  EXPECT_EQ(after.outputs[u"subtitles"], before.outputs[u"subtitles"]);
  // The message says the retry failed and the earlier result was kept, and the error starts with
  // the interruption text.
  EXPECT_EQ(after.message.value_or(QString()), QStringLiteral("Повтор не удался, сохранен прежний результат."));
  EXPECT_TRUE(after.error.value_or(QString()).startsWith(QStringLiteral("Предыдущая обработка была прервана.")));
  // The backup taken for the retry has been consumed.
  EXPECT_FALSE(next.store().has_job_backup(id));
  // A SIGKILL in the middle of writing must still leave a database that passes the integrity
  // check.
  EXPECT_EQ(integrity_check(database), QStringLiteral("ok"));
}

TEST_F(Cli, CtrlCStopsTheJobsItStartedAndExitsWith130) {
  // kCanInterruptOneProcess is false where only a whole console can be interrupted, so the test is
  // skipped there.
  if (!kCanInterruptOneProcess) GTEST_SKIP() << "Windows sends Ctrl+C to a whole console, never to one child alone";
  const QString media = tmp.file(QStringLiteral("in/talk.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 1.0);
  HeldDeepgram held;
  deepgram.set_handler(held.handler());
  QProcess add;
  start(add, {QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
  // Interrupts only after the upload is held, so the job is surely in flight when Ctrl+C arrives.
  ASSERT_TRUE(eventually([&] { return held.arrived.load() > 0; }));
  ASSERT_TRUE(interrupt_process(add.processId()));
  // On a hang, the test prints the child's output and its thread stacks to show where it is stuck.
  if (!add.waitForFinished(60000)) {
    FAIL() << "glasopis-cli did not end a minute after Ctrl+C. It wrote:\n"
           << add.readAllStandardOutput().toStdString() << add.readAllStandardError().toStdString()
           << "\nIts threads:\n"
           << glasopis::testing::thread_stacks(add.processId()).toStdString();
  }
  held.release();
  EXPECT_EQ(add.exitStatus(), QProcess::NormalExit);
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(add.exitCode(), 130);
  // The job id is the first line the child wrote before it was interrupted.
  const QString id =
      QString::fromUtf8(glasopis::testing::console_text(add.readAllStandardOutput())).section(QLatin1Char('\n'), 0, 0);
  const LocalJob job = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite")).get_job(id);
  // A stop by the user is stored as status "error", with the stop text as its error and its own
  // message.
  EXPECT_EQ(job.status, QStringLiteral("error"));
  EXPECT_EQ(job.error.value_or(QString()), QStringLiteral("Остановлено пользователем."));
  EXPECT_EQ(job.message.value_or(QString()), QStringLiteral("Обработка остановлена."));
  // stderr opens with the notice that the jobs are being stopped.
  EXPECT_TRUE(QString::fromUtf8(add.readAllStandardError()).startsWith(QStringLiteral("Останавливаю задания")));
}

TEST_F(Cli, AnFfmpegStartedByAKilledProgramEndsWithIt) {
  const QString media = tmp.file(QStringLiteral("in/long.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 60.0);
  const QString bin = tmp.file(QStringLiteral("bin"));
  const QString pid_file = tmp.file(QStringLiteral("ffmpeg.pid"));
  // The fake ffmpeg writes its pid to pid_file. Putting its folder first in PATH makes the child
  // pick it over any real one.
  write_slow_ffmpeg(bin, pid_file);
  ScopedEnv path("PATH", glasopis::testing::path_with_first(bin));

  QProcess add;
  start(add, {QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram"), media});
  // Waits until the fake ffmpeg has started and recorded its pid.
  ASSERT_TRUE(eventually([&] { return !read_bytes(pid_file).trimmed().isEmpty(); }));
  const qint64 ffmpeg = read_bytes(pid_file).trimmed().toLongLong();
  add.kill();  // SIGKILL: no handler of the program runs
  ASSERT_TRUE(add.waitForFinished(10000));
  // The grandchild must end on its own after its parent is killed, since no handler of the program
  // ran.
  EXPECT_TRUE(eventually([&] { return process_gone(ffmpeg); }));

  // The next start finds the job cut off, in a sound database.
  const QString database = root() + QStringLiteral("/data/local-transcriber.sqlite");
  auto settings = make_settings(root());
  // The next start finds the job in the database and marks it as cut off.
  LocalTranscriberService next(settings, LocalJobStore(database), shared_default_http_client(),
                               shared_default_process_runner());
  const std::vector<LocalJob> jobs = next.store().list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The one job ends as "error", and the database passes the integrity check.
  EXPECT_EQ(jobs[0].status, QStringLiteral("error"));
  EXPECT_EQ(integrity_check(database), QStringLiteral("ok"));
}

// Only the AI stage again, with the provider and model of the command line, followed like `add`.
TEST_F(Cli, AiRerunsOnlyTheAiStageOnTheStoredTranscript) {
  // A job finished by Deepgram, whose stored transcript the AI stage then reworks.
  const QString id = add_deepgram_job(QStringLiteral("ai.wav"));
  ASSERT_EQ(id.size(), 32);

  ChatCompletionServer ollama;
  // The child inherits OLLAMA_HOST and so talks to the loopback chat server.
  ScopedEnv host{"OLLAMA_HOST", ollama.ollama_host()};
  // "sonix" is not an AI provider, so the command refuses it as a usage error (2).
  EXPECT_EQ(run({QStringLiteral("ai"), id, QStringLiteral("--provider"), QStringLiteral("sonix")}).status, 2);
  const CliRun rerun = run({QStringLiteral("ai"), id, QStringLiteral("--provider"), QStringLiteral("ollama"),
                            QStringLiteral("--model"), QStringLiteral("qwen3:14b")});
  ASSERT_EQ(rerun.status, 0) << rerun.err.toStdString();
  // The id line, a queued line, a preparing line, one line per AI section numbered 1/7 to 7/7,
  // then done. The final message notes that chapters were not saved, because the server's reply
  // has no "мм:сс Название" lines.
  EXPECT_EQ(QString::fromUtf8(rerun.out),
            id + QStringLiteral("\n") + id + QStringLiteral("\tqueued\tAI-обработка поставлена в очередь.\n") + id +
                QStringLiteral("\tprocessing\tГотовлю результаты обработки.\n") + id +
                QStringLiteral("\tprocessing\tAI-обработка: руководство (1/7) — Ollama\n") + id +
                QStringLiteral("\tprocessing\tAI-обработка: пост (2/7) — Ollama\n") + id +
                QStringLiteral("\tprocessing\tAI-обработка: саммари (3/7) — Ollama\n") + id +
                QStringLiteral("\tprocessing\tAI-обработка: конспект (4/7) — Ollama\n") + id +
                QStringLiteral("\tprocessing\tAI-обработка: чеклист (5/7) — Ollama\n") + id +
                QStringLiteral("\tprocessing\tAI-обработка: FAQ (6/7) — Ollama\n") + id +
                QStringLiteral("\tprocessing\tAI-обработка: главы (7/7) — Ollama\n") + id +
                QStringLiteral("\tdone\tГотово через Ollama (qwen3:14b). Главы не сохранены: в ответе AI нет строк "
                               "«мм:сс Название».\n"));
  // Still one request to Deepgram: only the AI stage ran, not the transcription.
  EXPECT_EQ(deepgram.request_count(), 1u);
  const LocalJob job = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite")).get_job(id);
  // The chat server's reply was stored as the guide output.
  EXPECT_EQ(job.outputs[u"guide"], QStringLiteral("ответ"));
}

// `translate` does what the window's "Перевести субтитры…" does: a new tab per language, the cues'
// numbers and times kept; an unknown language is a usage error, a refused reply exit status 1.
TEST_F(Cli, TranslateAddsTheSubtitlesInTheLanguageAndExportsThem) {
  const QString id = add_deepgram_job(QStringLiteral("tr.wav"));
  ASSERT_EQ(id.size(), 32);
  // Captured by reference, so setting it later changes the replies of the server that is already
  // running.
  bool refuse = false;
  ChatCompletionServer ollama([&](const RecordedRequest& r) {
    const QString prompt = QString::fromStdString(chat_request_prompt(r));
    std::string reply;
    // Finds every cue in the prompt written as "NUMBER: " at the start of a line.
    static const QRegularExpression cue(QStringLiteral("^([0-9]+): "), QRegularExpression::MultilineOption);
    for (auto it = cue.globalMatch(prompt); it.hasNext();) {
      const std::string number = it.next().captured(1).toStdString();
      // Refusing: every reply merges the first two cues into one.
      if (refuse && number == "2") continue;
      // Answers each cue with "N: Cue N". For cues 1 and 2 that is "1: Cue 1\n2: Cue 2\n"; when
      // refusing, the line for cue 2 is dropped, leaving "1: Cue 1\n".
      reply += number + ": Cue " + number + "\n";
    }
    return chat_completion_reply(reply);
  });
  ScopedEnv host{"OLLAMA_HOST", ollama.ollama_host()};
  // The command uses the chain of the settings, as the window does.
  const QString settings_path = root() + QStringLiteral("/data/settings.json");
  // Merges into the settings file if one exists and starts from an empty object if not, so other
  // keys survive.
  json settings =
      QFileInfo::exists(settings_path) ? json::parse(read_bytes(settings_path).toStdString()) : json::object();
  settings["textAiProvider"] = "ollama";
  write_bytes(settings_path, QByteArray::fromStdString(settings.dump()));
  // A language code the command does not know is a usage error.
  EXPECT_EQ(run({QStringLiteral("translate"), id, QStringLiteral("--to"), QStringLiteral("xx")}).status, 2);
  const CliRun translated = run({QStringLiteral("translate"), id, QStringLiteral("--to"), QStringLiteral("en")});
  ASSERT_EQ(translated.status, 0) << translated.err.toStdString();
  // The new tab is named after the language, and that name is reported on stdout.
  EXPECT_TRUE(QString::fromUtf8(translated.out).contains(QStringLiteral("Субтитры переведены: Субтитры (en).")));
  // The translated subtitles live in their own tab, "subtitles_en", which export can write.
  const CliRun exported = run({QStringLiteral("export"), id, QStringLiteral("--tab"), QStringLiteral("subtitles_en"),
                               QStringLiteral("--out"), tmp.file(QStringLiteral("en.srt"))});
  ASSERT_EQ(exported.status, 0) << exported.err.toStdString();
  // Cue numbers and times are kept from the original, while the text is the server's "Cue 1".
  EXPECT_TRUE(console_text(read_bytes(tmp.file(QStringLiteral("en.srt")))).startsWith("1\n00:00:00,"));
  EXPECT_TRUE(console_text(read_bytes(tmp.file(QStringLiteral("en.srt")))).contains("\nCue 1\n"));

  refuse = true;
  // A reply missing cue 2 is refused with exit 1, and the message names the missing cue.
  const CliRun refused = run({QStringLiteral("translate"), id, QStringLiteral("--to"), QStringLiteral("de")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(QString::fromUtf8(refused.err).contains(QStringLiteral("нет реплик 2"))) << refused.err.toStdString();
  const LocalJob job = LocalJobStore(root() + QStringLiteral("/data/local-transcriber.sqlite")).get_job(id);
  // Nothing was stored for the refused language, while the earlier English tab is still there.
  EXPECT_TRUE(job.outputs[u"subtitles_de"].isEmpty());
  EXPECT_FALSE(job.outputs[u"subtitles_en"].isEmpty());
}

// The help's list of AI providers is the list the command takes and the chain knows: each listed
// one passes the check of the option (the job is then not found), anything else is refused with
// the whole list named.
TEST_F(Cli, AiHelpListsExactlyTheProvidersTheCommandTakes) {
  const QString help = QString::fromUtf8(run({QStringLiteral("ai"), QStringLiteral("--help")}).out);
  // Takes the ids from the help's synopsis, where they are joined by "|".
  const QRegularExpressionMatch listed = QRegularExpression(QStringLiteral(R"(\[--provider ([a-z_|]+)\])")).match(help);
  ASSERT_TRUE(listed.hasMatch()) << help.toStdString();
  const QStringList ids = listed.captured(1).split(QLatin1Char('|'));
  // The help must list exactly ai_provider_ids(), in the same order.
  EXPECT_EQ(ids, ai_provider_ids());
  for (const QString& id : ids) {
    SCOPED_TRACE(id.toStdString());
    // Each listed id passes the option check, so the result is 1 (job not found) rather than 2.
    const CliRun r = run({QStringLiteral("ai"), QStringLiteral("no-such-job"), QStringLiteral("--provider"), id});
    EXPECT_EQ(r.status, 1) << r.err.toStdString();
  }
  // A transcription provider's id is not an AI provider. It is refused with 2, and the message
  // names the whole allowed list.
  const CliRun refused = run({QStringLiteral("ai"), QStringLiteral("no-such-job"), QStringLiteral("--provider"),
                              QStringLiteral("groq_whisper")});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(QString::fromUtf8(refused.err)
                  .contains(QStringLiteral("AI-провайдер должен быть codex_cli, ollama, groq или openai.")))
      << refused.err.toStdString();
}

TEST_F(Cli, SearchPrintsOneLinePerHitOrJsonAndFailsWhenNothingMatches) {
  const LocalJobStore store(root() + QStringLiteral("/data/local-transcriber.sqlite"));
  // "графах" starts at 62.5 s, which the line output shows as "01:02". A summary is stored as
  // well, so one job can give two hits.
  const LocalJob lecture = store.update_job(
      store.create_job(QStringLiteral("/media/Лекция.mp3"), QStringLiteral("deepgram")).id,
      {{QStringLiteral("transcript"), "Сегодня говорим о графах"},
       {QStringLiteral("words_json"),
        R"([{"word":"Сегодня","start":0.4},{"word":"говорим","start":0.9},{"word":"о","start":1.5},{"word":"графах","start":62.5}])"},
       {QStringLiteral("summary"), "Графы и деревья"}});
  // A second job whose transcript holds only "деревья".
  const LocalJob other =
      store.update_job(store.create_job(QStringLiteral("/media/other.mp3"), QStringLiteral("deepgram")).id,
                       {{QStringLiteral("transcript"), "Про деревья"}});

  // "граф" matches the start of "графах" and "Графы". The matched word is shown in brackets, with
  // a start time for a transcript hit and "-" for a summary.
  const CliRun lines = run({QStringLiteral("search"), QStringLiteral("граф")});
  ASSERT_EQ(lines.status, 0) << lines.err.toStdString();
  EXPECT_EQ(QString::fromUtf8(lines.out),
            lecture.id + QStringLiteral("\tЛекция.mp3\ttranscript\t01:02\tСегодня говорим о [графах]\n") + lecture.id +
                QStringLiteral("\tЛекция.mp3\tsummary\t-\t[Графы] и деревья\n"));

  // Words of the query are ANDed over the whole job; the transcript outranks the summary.
  const json found = run_json({QStringLiteral("search"), QStringLiteral("деревьями"), QStringLiteral("--json")});
  // "деревьями" is a different form of the word in both texts, yet it still finds each of them.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["job_id"], other.id.toStdString());
  EXPECT_EQ(found[0]["field"], "transcript");
  EXPECT_EQ(found[0]["snippet"], "Про [деревья]");
  // The other job has no words_json, so its hit has a null start.
  EXPECT_TRUE(found[0]["start"].is_null());
  EXPECT_EQ(found[1]["original_filename"], "Лекция.mp3");
  EXPECT_EQ(found[1]["field"], "summary");
  std::vector<std::string> keys;
  for (auto it = found[1].begin(); it != found[1].end(); ++it) keys.push_back(it.key());
  // The order of keys of a JSON hit is fixed.
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "original_filename", "field", "snippet", "start", "rank"}));
  // The hits are sorted by rising rank, and the transcript hit comes before the summary hit.
  EXPECT_LT(found[0]["rank"].get<double>(), found[1]["rank"].get<double>());

  const CliRun limited =
      run({QStringLiteral("search"), QStringLiteral("граф"), QStringLiteral("--limit"), QStringLiteral("1")});
  EXPECT_EQ(limited.status, 0);
  // --limit 1 cuts the two hits down to one line.
  EXPECT_EQ(QString::fromUtf8(limited.out).count(QLatin1Char('\n')), 1);

  // No hit means exit 1 with nothing on stdout. A missing query is a usage error.
  const CliRun nothing = run({QStringLiteral("search"), QStringLiteral("носорог")});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_TRUE(nothing.out.isEmpty());
  EXPECT_EQ(run({QStringLiteral("search")}).status, 2);
}

// A query with no word in it says so instead of ending in silence.
TEST_F(Cli, SearchWithoutWordsSaysSo) {
  const LocalJobStore store(root() + QStringLiteral("/data/local-transcriber.sqlite"));
  store.update_job(store.create_job(QStringLiteral("/media/a.mp3"), QStringLiteral("deepgram")).id,
                   {{QStringLiteral("transcript"), "Тессеракт. Звёздочка * и многоточие ..."}});
  // Each query holds no word: empty, an emoji, dots, a star, quotes. The stored text contains "*"
  // and "...", so the refusal cannot come from text that is missing.
  for (const char* query : {"", "🎉", "...", "*", "\"", "\"\"*"}) {
    SCOPED_TRACE(query);
    const CliRun r = run({QStringLiteral("search"), QString::fromUtf8(query)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(QString::fromUtf8(r.err).trimmed(), QStringLiteral("В запросе нет слов для поиска."));
  }
}

// Every job is one line of `list` and every hit one line of `search`, whatever its file is named:
// tabs, line breaks and backslashes inside a field are written escaped.
TEST_F(Cli, TabSeparatedLinesStayOneLinePerJobAndHit) {
#ifdef Q_OS_WIN
  // A backslash separates folders in a Windows path: the name is what follows the last one.
  const QString source = QStringLiteral("/media/лек\tция\nвторая.mp3");
  // On Windows the backslash separates folders, so the name has no backslash to escape.
  const QString escaped = QStringLiteral("лек\\tция\\nвторая.mp3");
#else
  const QString source = QStringLiteral("/media/лек\tция\nвторая\\часть.mp3");
  // A tab becomes \t, a line break \n and a backslash \\, so each field stays on one line with no
  // stray separators.
  const QString escaped = QStringLiteral("лек\\tция\\nвторая\\\\часть.mp3");
#endif
  const LocalJobStore store(root() + QStringLiteral("/data/local-transcriber.sqlite"));
  const LocalJob job = store.update_job(store.create_job(source, QStringLiteral("deepgram")).id,
                                        {{QStringLiteral("transcript"), "Тессеракт."}});

  const CliRun listed = run({QStringLiteral("list")});
  ASSERT_EQ(listed.status, 0) << listed.err.toStdString();
  // Despite the tab and the line break in the name, there is one line with five fields, and the
  // name is the fourth.
  const QStringList list_lines = QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(list_lines.size(), 1) << listed.out.toStdString();
  const QStringList list_fields = list_lines[0].split(QLatin1Char('\t'));
  ASSERT_EQ(list_fields.size(), 5);
  EXPECT_EQ(list_fields[3], escaped);

  // A lowercase query finds the capitalised "Тессеракт."
  const CliRun found = run({QStringLiteral("search"), QStringLiteral("тессеракт")});
  ASSERT_EQ(found.status, 0) << found.err.toStdString();
  const QStringList hit_lines = QString::fromUtf8(found.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(hit_lines.size(), 1) << found.out.toStdString();
  const QStringList hit_fields = hit_lines[0].split(QLatin1Char('\t'));
  // A hit line has five fields: id, escaped name, and three more.
  ASSERT_EQ(hit_fields.size(), 5);
  EXPECT_EQ(hit_fields[0], job.id);
  EXPECT_EQ(hit_fields[1], escaped);
  // JSON needs no escaping of its own: the name is the stored one.
  const json as_json = run_json({QStringLiteral("list"), QStringLiteral("--json")});
  // JSON keeps the stored name unchanged, control characters included.
  EXPECT_EQ(as_json[0]["original_filename"], job.original_filename.toStdString());
}

// `export` writes only what the file's extension promises: another format is refused with the
// formats the tab allows and nothing is written; a name without an extension gets the tab's first.
TEST_F(Cli, ExportRefusesFormatsTheTabCannotHave) {
  const LocalJobStore store(root() + QStringLiteral("/data/local-transcriber.sqlite"));
  // A job with timestamps and subtitles set directly in the store.
  const QString id = store
                         .update_job(store.create_job(QStringLiteral("/media/a.mp3"), QStringLiteral("deepgram")).id,
                                     {{QStringLiteral("timestamps"), "# Таймкоды\n\n- [00:00] Начало\n"},
                                      {QStringLiteral("subtitles"), "1\n00:00:00,000 --> 00:00:01,000\nНачало\n"}})
                         .id;
  const auto export_to = [&](const char* tab, const char* out) {
    return run({QStringLiteral("export"), id, QStringLiteral("--tab"), QString::fromUtf8(tab), QStringLiteral("--out"),
                tmp.file(QString::fromUtf8(out))});
  };
  // Each of these extensions is refused for the timestamps tab. The program exits 1, writes
  // nothing to stdout, names the allowed formats, and creates no file.
  for (const char* file : {"ts.srt", "ts.vtt", "report.pdf", "report.html", "report.odt", "report.rtf"}) {
    SCOPED_TRACE(file);
    const CliRun refused = export_to("timestamps", file);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.isEmpty());
    EXPECT_TRUE(refused.err.contains(".md, .docx, .txt, .json")) << refused.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(tmp.file(QString::fromUtf8(file))));
  }
  // A name without an extension takes the tab's first allowed format, .md. The path that was
  // written is printed on stdout.
  const CliRun markdown = export_to("timestamps", "ts");
  ASSERT_EQ(markdown.status, 0) << markdown.err.toStdString();
  EXPECT_EQ(QString::fromUtf8(markdown.out).trimmed(), tmp.file(QStringLiteral("ts.md")));
  EXPECT_TRUE(read_bytes(tmp.file(QStringLiteral("ts.md"))).startsWith("# Таймкоды"));
  // For subtitles the first format is .srt, so "subs" becomes subs.srt.
  const CliRun subrip = export_to("subtitles", "subs");
  ASSERT_EQ(subrip.status, 0) << subrip.err.toStdString();
  EXPECT_TRUE(console_text(read_bytes(tmp.file(QStringLiteral("subs.srt")))).startsWith("1\n00:00:00,000 --> "));
  // Markdown is not among the subtitle formats, so the export is refused.
  EXPECT_EQ(export_to("subtitles", "subs.md").status, 1);
}

// `show --json` holds every stored field under the names it always had, as `list --json` does
// its five; the sync and the JSON export are made from the same record.
TEST_F(Cli, ShowAndListJsonKeepTheirKeys) {
  const LocalJobStore store(root() + QStringLiteral("/data/local-transcriber.sqlite"));
  const QString id = store.create_job(QStringLiteral("/media/a.mp3"), QStringLiteral("deepgram")).id;
  // The full set of stored fields with its key order. A new or renamed column fails this list.
  const json shown = run_json({QStringLiteral("show"), id, QStringLiteral("--json")});
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "source_path",
                                            "original_filename",
                                            "provider",
                                            "status",
                                            "created_at",
                                            "updated_at",
                                            "audio_path",
                                            "transcript",
                                            "words_json",
                                            "summary",
                                            "notes",
                                            "timestamps",
                                            "speakers",
                                            "checklist",
                                            "faq",
                                            "subtitles",
                                            "guide",
                                            "post",
                                            "error",
                                            "message",
                                            "language",
                                            "language_probability",
                                            "transcription_seconds",
                                            "processing_seconds",
                                            "full_transcript_path",
                                            "screenshots_json",
                                            "synced_at",
                                            "original_words_json",
                                            "speaker_names_json",
                                            "chapters",
                                            "subtitles_en",
                                            "subtitles_de",
                                            "subtitles_fr",
                                            "subtitles_es",
                                            "subtitles_zh",
                                            "subtitles_uk",
                                            "subtitles_kk"}));
  keys.clear();
  const json listed = run_json({QStringLiteral("list"), QStringLiteral("--json")});
  ASSERT_EQ(listed.size(), 1u);
  for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
  // `list --json` has exactly these five keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "provider", "original_filename", "updated_at"}));
}

// The word list from the terminal: the same list the window edits, and a job added without it.
TEST_F(Cli, GlossaryListsAddsAndRemovesTermsAndAddCanLeaveItOut) {
  // A term with two spoken variants, each given with its own --heard-as.
  CliRun r =
      run({QStringLiteral("glossary"), QStringLiteral("add"), QStringLiteral("Коши"), QStringLiteral("--heard-as"),
           QStringLiteral("каши"), QStringLiteral("--heard-as"), QStringLiteral("коша")});
  ASSERT_EQ(r.status, 0) << r.err.toStdString();
  EXPECT_EQ(QString::fromUtf8(r.out), QStringLiteral("В словаре: Коши (слышится как каши, коша)\n"));
  ASSERT_EQ(run({QStringLiteral("glossary"), QStringLiteral("add"), QStringLiteral("теорема Ролля")}).status, 0);
  // A list line is the term, its variants joined by ", ", and a count of corrections, all
  // tab-separated.
  EXPECT_EQ(QString::fromUtf8(run({QStringLiteral("glossary"), QStringLiteral("list")}).out),
            QStringLiteral("Коши\tкаши, коша\t0\nтеорема Ролля\t\t0\n"));
  EXPECT_EQ(run_json({QStringLiteral("glossary"), QStringLiteral("list"), QStringLiteral("--json")}),
            json::parse(R"([{"term":"Коши","heard_as":["каши","коша"],"corrections":0},
                            {"term":"теорема Ролля","heard_as":[],"corrections":0}])"));
  // What the list refuses, and usage errors.
  r = run({QStringLiteral("glossary"), QStringLiteral("add"), QStringLiteral("Гаусс, Карл")});
  // A comma is refused inside a term (exit 1), and the message mentions the comma.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(QString::fromUtf8(r.err).contains(QStringLiteral("запятой"))) << r.err.toStdString();
  // add without a term, and an unknown subcommand, are usage errors.
  EXPECT_EQ(run({QStringLiteral("glossary"), QStringLiteral("add")}).status, 2);
  EXPECT_EQ(run({QStringLiteral("glossary"), QStringLiteral("rename"), QStringLiteral("x")}).status, 2);
  // Removal matches terms regardless of case. The term is then gone, so removing it again fails
  // with exit 1 and an exact message.
  EXPECT_EQ(run({QStringLiteral("glossary"), QStringLiteral("remove"), QStringLiteral("ТЕОРЕМА ролля")}).status, 0);
  r = run({QStringLiteral("glossary"), QStringLiteral("remove"), QStringLiteral("теорема Ролля")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(QString::fromUtf8(r.err), QStringLiteral("В словаре нет «теорема Ролля».\n"));

  // Deepgram hears the list with a job, and not with one added --no-glossary.
  const QString media = tmp.file(QStringLiteral("in/a.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  make_sine_media(media, 1.0);
  // Two adds of the same file: the first uses the glossary, the second passes --no-glossary. Each
  // check reads the last request Deepgram recorded.
  for (const bool without : {false, true}) {
    QStringList args = {QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("deepgram")};
    if (without) args << QStringLiteral("--no-glossary");
    const CliRun added = run(args << media);
    ASSERT_EQ(added.status, 0) << added.err.toStdString();
    // The encoded keyterm parameter must appear in that request exactly when the glossary was
    // used.
    EXPECT_EQ(deepgram.requests().back().query.find("keyterm=%D0%9A%D0%BE%D1%88%D0%B8") != std::string::npos, !without)
        << deepgram.requests().back().query;
  }
}

// The external Whisper worker: a stand-in worker script run by a .venv/bin/python that is a link
// to the system python3, exactly as a user's environment beside the program would be.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "engines/local_whisper.h"
#include "platform/tools.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::read_bytes;
using glasopis::testing::ScopedEnv;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

// Each test gets a root whose .venv/bin/python links to the system python3, plus a dummy audio
// file. write_worker then supplies the script, and run() calls transcribe_whisper with a fixed
// model, device and compute type. The script records the arguments and environment it receives in
// seen.json beside itself.
class WhisperWorker : public ::testing::Test {
 protected:
  TempDir tmp;
  QString root() const { return tmp.file(QStringLiteral("root")); }
  QString audio() const { return tmp.file(QStringLiteral("audio.mp3")); }
  QString models() const { return tmp.file(QStringLiteral("root/models")); }

  void SetUp() override {
    if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
    QDir().mkpath(root() + QStringLiteral("/.venv/bin"));
    // The system interpreter itself: a version-manager shim would rewrite PATH on its way.
    QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo::exists(python)) python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    ASSERT_FALSE(python.isEmpty());
    // QFile::link fails if the target exists, which the fresh TempDir of each fixture instance
    // rules out.
    ASSERT_TRUE(QFile::link(python, whisper_worker_python(root())));
    // The worker scripts never read the audio, so any bytes will do.
    write_bytes(audio(), "ID3 fake audio");
  }

  // The worker script: `body` runs after the arguments are parsed into `args` and the
  // environment is written next to the result.
  void write_worker(const QString& body) {
    // The prologue takes the result path that follows --output-json and writes argv and the
    // checked environment variables to seen.json in the script's directory, which seen() reads as
    // root()/seen.json.
    const QString script =
        QStringLiteral(
            "import json, os, sys\n"
            "argv = sys.argv[1:]\n"
            "out = argv[argv.index('--output-json') + 1]\n"
            "with open(os.path.join(os.path.dirname(sys.argv[0]), 'seen.json'), 'w', encoding='utf-8') as f:\n"
            "    json.dump({'argv': argv, 'HF_HOME': os.environ.get('HF_HOME'),\n"
            "               'HF_HUB_DISABLE_PROGRESS_BARS': os.environ.get('HF_HUB_DISABLE_PROGRESS_BARS'),\n"
            "               'PYTHONIOENCODING': os.environ.get('PYTHONIOENCODING'),\n"
            "               'PATH': os.environ.get('PATH'), 'HOME': os.environ.get('HOME')}, f)\n") +
        body;
    write_bytes(whisper_worker_script(root()), script.toUtf8());
  }

  nlohmann::json seen() {
    const QByteArray bytes = read_bytes(root() + QStringLiteral("/seen.json"));
    return nlohmann::json::parse(bytes.toStdString());
  }

  // These are result files named with this process id in the temporary directory. Every test
  // expects none to remain, whether the worker succeeded or failed.
  QStringList leftover_results() const {
    return QDir(QDir::tempPath())
        .entryList({QStringLiteral("glasopis-whisper-%1-*.json").arg(QCoreApplication::applicationPid())}, QDir::Files);
  }

  TranscriptionResult run() {
    return transcribe_whisper(audio(), models(), QStringLiteral("large-v3"), QStringLiteral("cpu"),
                              QStringLiteral("int8"), root(), default_engine_tools());
  }
};

}  // namespace

// The cuda-bin and cuda directories exist so that PATH is expected to start with both of them.
TEST_F(WhisperWorker, SuccessPassesWordsOnAndSendsTheSpecifiedCommand) {
  QDir().mkpath(root() + QStringLiteral("/cuda-bin"));
  QDir().mkpath(root() + QStringLiteral("/cuda"));
  write_worker(
      QStringLiteral("json.dump({'transcript': 'Привет мир', 'language': 'ru', 'language_probability': 0.93,\n"
                     "           'words': [{'word': 'Привет', 'start': 0.0, 'end': 0.4, 'probability': 0.9},\n"
                     "                     {'word': 'мир', 'start': 0.5, 'end': 0.8}]}, open(out, 'w', "
                     "encoding='utf-8'), ensure_ascii=False)\n"
                     "print('log line')\n"));
  const TranscriptionResult r = run();
  EXPECT_EQ(r.transcript, QStringLiteral("Привет мир"));
  EXPECT_EQ(r.language.value_or(QString()), QStringLiteral("ru"));
  EXPECT_DOUBLE_EQ(r.language_probability.value_or(0), 0.93);
  ASSERT_EQ(r.words.size(), 2u);
  // The word is passed on as JSON with its key order and its probability intact.
  EXPECT_EQ(r.words[0].dump(), R"({"word":"Привет","start":0.0,"end":0.4,"probability":0.9})");

  const auto s = seen();
  const auto& argv = s["argv"];
  // 11 is the audio path, eight flag and value entries, --output-json, and the result path.
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[0], audio().toStdString());
  const std::vector<std::string> expected_flags = {
      "--models-dir", models().toStdString(), "--model-name", "large-v3",     "--device",
      "cpu",          "--compute-type",       "int8",         "--output-json"};
  for (size_t i = 0; i < expected_flags.size(); ++i) EXPECT_EQ(argv[i + 1], expected_flags[i]);
  // The result file must be named glasopis-whisper-<pid>-<32 hex digits>.json and must sit
  // directly in the temporary directory.
  const QString result_name = QFileInfo(QString::fromStdString(argv[10])).fileName();
  EXPECT_TRUE(QRegularExpression(
                  QStringLiteral("^glasopis-whisper-%1-[0-9a-f]{32}\\.json$").arg(QCoreApplication::applicationPid()))
                  .match(result_name)
                  .hasMatch())
      << result_name.toStdString();
  EXPECT_EQ(QFileInfo(QString::fromStdString(argv[10])).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
  EXPECT_EQ(s["HF_HOME"], models().toStdString());
  EXPECT_EQ(s["HF_HUB_DISABLE_PROGRESS_BARS"], "1");
  EXPECT_EQ(s["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(s["HOME"], qgetenv("HOME").toStdString());  // the rest of the environment is kept
  const std::string path = s["PATH"];
  // rfind at position 0 tests for a prefix: root/cuda-bin, then root/cuda, ahead of the inherited
  // PATH.
  EXPECT_EQ(path.rfind(root().toStdString() + "/cuda-bin:" + root().toStdString() + "/cuda:", 0), 0u) << path;
  // The call creates the models directory even though the worker never touches it.
  EXPECT_TRUE(QFileInfo(models()).isDir());
  EXPECT_TRUE(leftover_results().isEmpty());
}

// The worker decodes on its own, so a loop in its words cannot be decoded again: the result
// says where to look, and an ordinary transcript says nothing.
TEST_F(WhisperWorker, ARepetitionLoopInTheWorkersWordsIsNamedInTheNote) {
  // Seven repeats of "и так далее," begin at word index 2, that is 60 + 2 = 62 s, which the note
  // shows as 01:02. The second worker repeats one word four times and must produce no note.
  write_worker(
      QStringLiteral("words = [{'word': w, 'start': 60.0 + i, 'end': 60.5 + i} for i, w in enumerate(\n"
                     "    ['Итак,', 'интеграл'] + ['и', 'так', 'далее,'] * 7 + ['конец.'])]\n"
                     "json.dump({'transcript': ' '.join(w['word'] for w in words), 'words': words},\n"
                     "          open(out, 'w', encoding='utf-8'), ensure_ascii=False)\n"));
  EXPECT_EQ(run().notes.join(u' '),
            QStringLiteral("Похоже, Local Whisper зациклился: «и так далее,» повторяется 7 раз подряд с "
                           "01:02 — проверьте это место в тексте."));
  write_worker(QStringLiteral(
      "json.dump({'transcript': 'Нет, нет, нет, нет.', 'words': [{'word': 'нет', 'start': 0, 'end': 1}] * 4},\n"
      "          open(out, 'w', encoding='utf-8'), ensure_ascii=False)\n"));
  EXPECT_TRUE(run().notes.isEmpty());
}

// Each worker must make run() throw. EngineError is caught before Error so that its message can be
// compared exactly.
TEST_F(WhisperWorker, FailuresAndOddResults) {
  struct Case {
    const char* name;
    QString body;
    // Expected EngineError text; empty when another failure kind is expected.
    QString engine_error;
    bool other_failure = false;
  };
  const QString long_out = QStringLiteral("ы").repeated(1500) + QStringLiteral("конец");
  // long_out is 1505 characters. The surrounding spaces are trimmed and only its last 1200
  // characters appear. With no output, the message falls back to a fixed text, and stderr takes
  // precedence over stdout.
  const Case cases[] = {
      {"exit 1, output only on stdout", QStringLiteral("sys.stdout.write('  %1  '); sys.exit(1)\n").arg(long_out),
       QStringLiteral("Local Whisper worker не запустился: ") + long_out.right(1200)},
      {"exit 3, nothing printed", QStringLiteral("sys.exit(3)\n"),
       QStringLiteral("Local Whisper worker не запустился: unknown worker error")},
      {"exit 1, stderr wins", QStringLiteral("print('out'); sys.stderr.write('err\\n'); sys.exit(1)\n"),
       QStringLiteral("Local Whisper worker не запустился: err")},
      {"exit 0, no result file", QStringLiteral("pass\n"), QString(), true},
      {"result not JSON", QStringLiteral("open(out, 'w').write('not json')\n"), QString(), true},
      {"result not an object", QStringLiteral("open(out, 'w').write('[1, 2]')\n"), QString(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_worker(c.body);
    try {
      run();
      ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
      EXPECT_FALSE(c.other_failure);
      EXPECT_EQ(e.message(), c.engine_error);
    } catch (const Error& e) {
      EXPECT_TRUE(c.other_failure) << e.what();
    }
    // The temporary result file is removed on failure as well.
    EXPECT_TRUE(leftover_results().isEmpty());
  }
}

// An object in words becomes an empty array, a missing transcript becomes an empty string, and a
// null or missing language or probability gives no value.
TEST_F(WhisperWorker, ResultValuesTakenAsTabled) {
  write_worker(QStringLiteral("open(out, 'w').write('{\"words\": {\"a\": 1}, \"language\": null}')\n"));
  const TranscriptionResult r = run();
  EXPECT_EQ(r.transcript, QString());
  EXPECT_TRUE(r.words.is_array());
  EXPECT_TRUE(r.words.empty());
  EXPECT_FALSE(r.language.has_value());
  EXPECT_FALSE(r.language_probability.has_value());
}

// With only the interpreter present, run() uses the in-process engine, whose model download hits
// loopback port 9 and fails. Any failure is accepted as long as an EngineError does not mention
// the worker.
TEST_F(WhisperWorker, OnlyOneWorkerFileMeansInProcessEngine) {
  // The interpreter is there, the script is not: the in-process engine answers (its model
  // download goes to a port where nothing listens, never to the network).
  ScopedEnv hub("HF_ENDPOINT", QByteArray("http://127.0.0.1:9"));
  try {
    run();
  } catch (const EngineError& e) {
    EXPECT_FALSE(e.message().contains(QStringLiteral("worker"))) << e.what();
  } catch (const std::exception&) {
  }
  // No seen.json shows that no worker script ran.
  EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/seen.json")));
}

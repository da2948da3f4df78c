#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>
#include <vector>

#include "core/process.h"
#include "core/text.h"
#include "engines/diarization.h"
#include "platform/process_runner.h"
#include "support/diarization_worker.h"
#include "support/media_fixtures.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::install_shipped_worker;
using glasopis::testing::install_worker_interpreter;
using glasopis::testing::install_worker_script;
using glasopis::testing::read_bytes;
using glasopis::testing::ScopedEnv;
using glasopis::testing::TempDir;
using glasopis::testing::worker_interpreter_path;
using glasopis::testing::worker_script_path;
using glasopis::testing::write_bytes;
using nlohmann::ordered_json;

namespace {

const QString kNotDone = QStringLiteral("Локальное разделение по спикерам не выполнено: ");
const QString kSuccess = QStringLiteral("Спикеры размечены локально через pyannote.audio.");
const QString kNoSegments = kNotDone + QStringLiteral("worker не вернул сегменты.");
const QString kNoToken = kNotDone + QStringLiteral("в настройках не задан токен Hugging Face для pyannote.audio.");
const QString kBadJsonStart = kNotDone + QStringLiteral("worker вернул некорректный JSON (");
const QString kToken = QStringLiteral("hf_TestTokenThatMustStaySecret42");

// A root folder with an extracted recording in its audio cache.
struct Root {
  TempDir dir;
  QString audio = dir.file(QString::fromUtf8("audio-cache/job-1-Лекция 1 (запись).mp3"));
  Root() { write_bytes(audio, "ID3 not really audio"); }
  QString path() const { return dir.path(); }
  QString file(const QString& name) const { return dir.file(name); }
  // A stand-in worker run by the real system Python.
  void install_worker(const QByteArray& python_source) const {
    install_worker_interpreter(path());
    install_worker_script(path(), python_source);
  }
  DiarizationResult diarize(const QString& device = QStringLiteral("cpu"),
                            const std::optional<QString>& token = kToken) const {
    return diarize_audio_locally(default_process_runner(), audio, token, device, path());
  }
};

// A stand-in worker that leaves a mark when it runs, to show that it did not.
const QByteArray kMarkingWorker = R"PY(
import os
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "worker-ran"), "w").close()
print('{"segments": [{"start": 0, "end": 1, "speaker": "A"}]}')
)PY";

QString quoted(const ordered_json& value) { return QString::fromStdString(value.dump()); }

// Every test here runs a worker with Python.
class Diarization : public ::testing::Test {
 protected:
  void SetUp() override {
    if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
  }
};
using ShippedDiarizeWorker = Diarization;

}  // namespace

TEST_F(Diarization, WithoutATokenNothingRuns) {
  for (const std::optional<QString>& token : {std::optional<QString>(), std::optional<QString>(QString())}) {
    SCOPED_TRACE(token ? "empty token" : "no token");
    Root root;
    root.install_worker(kMarkingWorker);
    const DiarizationResult result = root.diarize(QStringLiteral("cpu"), token);
    EXPECT_EQ(result.segments, ordered_json::array());
    EXPECT_EQ(result.message, kNoToken);
    EXPECT_FALSE(QFileInfo::exists(root.file(QStringLiteral("worker-ran"))));
  }
}

TEST_F(Diarization, SegmentsAndMessageComeFromTheLastLineOfASuccessfulWorker) {
  const ordered_json two_turns = ordered_json::parse(
      R"([{"speaker": "SPEAKER_01", "start": 0.5, "end": 2, "confidence": 0.9},
          {"start": 2, "end": 3.5, "speaker": "Анна", "extra": {"b": 1, "a": [true, null]}}])");
  const struct {
    const char* name;
    QByteArray script;
    ordered_json segments;
    QString message;
  } cases[] = {
      {"log lines, the object, then blank lines",
       R"PY(
import sys
print("Загрузка pipeline...")
print('{"segments": "an earlier line is only a log line"}')
sys.stdout.write('{"segments": [{"speaker": "SPEAKER_01", "start": 0.5, "end": 2, "confidence": 0.9}, '
                 '{"start": 2, "end": 3.5, "speaker": "Анна", "extra": {"b": 1, "a": [true, null]}}], '
                 '"message": "Готово: 2 реплики"}\n\n   \n\t\n')
)PY",
       two_turns, QStringLiteral("Готово: 2 реплики")},
      {"progress redrawn with carriage returns",
       R"PY(
import sys
sys.stdout.write('10%\r50%\r  {"segments": [], "message": "ok"}')
)PY",
       ordered_json::array(), QStringLiteral("ok")},
      {"CRLF line endings and warnings on stderr",
       R"PY(
import sys
sys.stderr.write("UserWarning: std(): degrees of freedom is <= 0\n")
sys.stdout.buffer.write(b'log\r\n{"segments": []}\r\n')
)PY",
       ordered_json::array(), kSuccess},
      {"empty segments without a message", R"PY(print('{"segments": []}'))PY", ordered_json::array(), kSuccess},
      {"null message", R"PY(print('{"segments": [], "message": null}'))PY", ordered_json::array(), kSuccess},
      {"empty message", R"PY(print('{"segments": [], "message": ""}'))PY", ordered_json::array(), kSuccess},
      {"message that is a number", R"PY(print('{"message": 42, "segments": []}'))PY", ordered_json::array(),
       QStringLiteral("42")},
      {"message that is an object", R"PY(print('{"segments": [], "message": {"ru": "да"}}'))PY", ordered_json::array(),
       QStringLiteral(R"({"ru":"да"})")},
      {"object without segments", R"PY(print('{"message": "всё хорошо"}'))PY", ordered_json::array(), kNoSegments},
      {"a JSON list", R"PY(print('[{"start": 0, "end": 1, "speaker": "A"}]'))PY", ordered_json::array(), kNoSegments},
      {"segments that are an object", R"PY(print('{"segments": {"start": 0}}'))PY", ordered_json::array(), kNoSegments},
      {"segments that are null", R"PY(print('{"segments": null, "message": "ok"}'))PY", ordered_json::array(),
       kNoSegments},
      {"a JSON text", R"PY(print('"segments"'))PY", ordered_json::array(), kNoSegments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    root.install_worker(c.script);
    const DiarizationResult result = root.diarize();
    EXPECT_EQ(result.message, c.message);
    // Passed on exactly as written: key order and unknown keys included.
    EXPECT_EQ(quoted(result.segments), quoted(c.segments));
    EXPECT_TRUE(result.segments.is_array());
  }
}

TEST_F(Diarization, OutputThatIsNotJsonGivesTheParsersReason) {
  const struct {
    const char* name;
    QByteArray script;
    const char* reason_mentions;
  } cases[] = {
      {"nothing printed", "", "end of input"},
      {"only white space", R"PY(print("  \n\n\t"))PY", "end of input"},
      {"a log line after the object", R"PY(print('{"segments": []}'); print("Done."))PY", "invalid literal"},
      {"a cut-off object", R"PY(print('{"segments": [{"start": 0, "end": 1'))PY", "end of input"},
      {"two objects on the last line", R"PY(print('{"segments": []} {"segments": []}'))PY", "expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    root.install_worker(c.script);
    const DiarizationResult result = root.diarize();
    EXPECT_EQ(result.segments, ordered_json::array());
    ASSERT_TRUE(result.message.startsWith(kBadJsonStart)) << result.message.toStdString();
    ASSERT_TRUE(result.message.endsWith(QStringLiteral(")."))) << result.message.toStdString();
    const QString reason = result.message.mid(kBadJsonStart.size()).chopped(2);
    EXPECT_FALSE(is_blank(reason));
    EXPECT_TRUE(reason.contains(QLatin1String(c.reason_mentions))) << reason.toStdString();
  }
}

TEST_F(Diarization, FailedWorkerGivesTheTrimmedTailOfItsOutput) {
  // Only a cut by code points gets this tail right: each emoji takes two UTF-16 units.
  QString long_error = QStringLiteral("начало ");
  for (int i = 0; i < 900; ++i) long_error += QString::fromUtf8("ж😀");
  long_error += QStringLiteral(" конец");
  QString long_error_tail;
  for (int i = 0; i < 597; ++i) long_error_tail += QString::fromUtf8("ж😀");
  long_error_tail += QStringLiteral(" конец");
  ASSERT_EQ(cp_length(long_error_tail), 1200);

  const struct {
    const char* name;
    QByteArray script;
    QString reason;
  } cases[] = {
      {"exit 2 with a long error on stderr",
       "import sys\nprint('progress 50%')\nsys.stderr.write(' \\n\\t' + '" + long_error.toUtf8() +
           "' + '\\n\\n')\nsys.exit(2)\n",
       long_error_tail},
      {"exit 1 with output only on stdout",
       R"PY(
import sys
print("  Traceback (most recent call last):\n  File \"x.py\"\nRuntimeError: boom  \n")
sys.exit(1)
)PY",
       QStringLiteral("Traceback (most recent call last):\n  File \"x.py\"\nRuntimeError: boom")},
      {"exit 1 after printing a valid object",
       R"PY(
import sys
print('{"segments": [{"start": 0, "end": 1, "speaker": "A"}]}')
sys.exit(1)
)PY",
       QStringLiteral(R"({"segments": [{"start": 0, "end": 1, "speaker": "A"}]})")},
      {"blank stderr, the reason on stdout",
       R"PY(
import sys
sys.stderr.write("\n   \n")
print("RuntimeError: boom")
sys.exit(1)
)PY",
       QStringLiteral("RuntimeError: boom")},
      {"exit 3 without a word", "import sys\nsys.exit(3)\n", QStringLiteral("unknown worker error")},
      {"bytes that are not UTF-8",
       R"PY(
import sys
sys.stderr.buffer.write(b"\xff broken \xd0")
sys.exit(1)
)PY",
       QString::fromUtf8("\xEF\xBF\xBD broken \xEF\xBF\xBD")},
      {"killed after printing a valid object",
       R"PY(
import os, signal, sys
sys.stdout.write('{"segments": []}\n')
sys.stdout.flush()
os.kill(os.getpid(), signal.SIGKILL)
)PY",
       QStringLiteral(R"({"segments": []})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    root.install_worker(c.script);
    const DiarizationResult result = root.diarize();
    EXPECT_EQ(result.segments, ordered_json::array());
    EXPECT_EQ(result.message, kNotDone + c.reason);
  }
}

TEST_F(Diarization, WorkerGetsInterpreterScriptAudioDeviceAndTokenAsSpecified) {
  const QByteArray recorder = R"PY(
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "call.json"), "w", encoding="utf-8") as call:
    json.dump({"executable": sys.executable, "argv": sys.argv, "token": os.environ.get("HF_TOKEN"),
               "inherited": os.environ.get("GLASOPIS_TEST_INHERITED")}, call, ensure_ascii=False)
print('{"segments": []}')
)PY";
  const ScopedEnv inherited("GLASOPIS_TEST_INHERITED", QByteArray("из окружения программы"));
  // A token in the program's own environment is replaced by the one passed in.
  const ScopedEnv stale_token("HF_TOKEN", QByteArray("hf_stale"));

  const QString relative_audio = QStringLiteral("relative-audio.mp3");
  const struct {
    QString device;
    bool relative;
  } cases[] = {{QStringLiteral("cpu"), false},
               {QStringLiteral("cuda"), false},
               {QStringLiteral("auto"), false},
               {QStringLiteral("auto"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.toStdString() + (c.relative ? " relative" : ""));
    Root root;
    root.install_worker(recorder);
    const QString audio = c.relative ? relative_audio : root.audio;
    const DiarizationResult result =
        diarize_audio_locally(default_process_runner(), audio, kToken, c.device, root.path());
    ASSERT_EQ(result.message, kSuccess);

    const ordered_json call = ordered_json::parse(read_bytes(root.file(QStringLiteral("call.json"))).toStdString());
    EXPECT_EQ(call["executable"], to_utf8(QFileInfo(worker_interpreter_path(root.path())).absoluteFilePath()));
    // A relative path goes out absolute, so that the worker cannot read it as an option.
    const QString expected_audio = c.relative ? QDir::current().absoluteFilePath(relative_audio) : root.audio;
    EXPECT_EQ(call["argv"], ordered_json::array({to_utf8(QFileInfo(worker_script_path(root.path())).absoluteFilePath()),
                                                 to_utf8(expected_audio), "--device", to_utf8(c.device)}));
    EXPECT_EQ(call["token"], to_utf8(kToken));
    EXPECT_EQ(call["inherited"], "из окружения программы");
  }
}

TEST_F(Diarization, TheTokenNeverReachesAMessage) {
  const struct {
    const char* name;
    QByteArray script;
    QString message;
  } cases[] = {
      {"stderr of a failed worker",
       R"PY(
import os, sys
sys.stderr.write("401 Unauthorized for token " + os.environ["HF_TOKEN"] + "\n")
sys.exit(1)
)PY",
       kNotDone + QStringLiteral("401 Unauthorized for token ***")},
      {"stdout of a failed worker",
       R"PY(
import os, sys
print("token=" + os.environ["HF_TOKEN"] + ", again " + os.environ["HF_TOKEN"])
sys.exit(1)
)PY",
       kNotDone + QStringLiteral("token=***, again ***")},
      {"the message of a successful worker",
       R"PY(
import json, os
print(json.dumps({"segments": [], "message": "готово с " + os.environ["HF_TOKEN"]}))
)PY",
       QStringLiteral("готово с ***")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    root.install_worker(c.script);
    EXPECT_EQ(root.diarize().message, c.message);
  }

  // The JSON parser quotes what it read before the problem.
  Root root;
  root.install_worker(R"PY(
import os
print('{"segments": [], "message": "' + os.environ["HF_TOKEN"])
)PY");
  const QString message = root.diarize().message;
  EXPECT_TRUE(message.startsWith(kBadJsonStart)) << message.toStdString();
  EXPECT_FALSE(message.contains(kToken)) << message.toStdString();
  EXPECT_TRUE(message.contains(QStringLiteral("***"))) << message.toStdString();
}

TEST_F(Diarization, WithoutBothWorkerFilesPyannoteIsReportedMissing) {
  const struct {
    const char* name;
    bool script;
    bool interpreter;
    bool script_is_folder;
    bool dangling_interpreter;
  } cases[] = {
      {"neither file", false, false, false, false},
      {"only the script", true, false, false, false},
      {"only the interpreter", false, true, false, false},
      {"a folder named like the script", false, true, true, false},
      {"an interpreter link to nothing", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    if (c.script) install_worker_script(root.path(), kMarkingWorker);
    if (c.interpreter) install_worker_interpreter(root.path());
    if (c.script_is_folder) QDir().mkpath(worker_script_path(root.path()));
    if (c.dangling_interpreter) {
      QDir().mkpath(QFileInfo(worker_interpreter_path(root.path())).absolutePath());
      ASSERT_TRUE(QFile::link(root.file(QStringLiteral("no-such-python")), worker_interpreter_path(root.path())));
    }
    for (const QString& device : {QStringLiteral("cuda"), QStringLiteral("auto")}) {
      const DiarizationResult result = root.diarize(device);
      EXPECT_EQ(result.segments, ordered_json::array());
      EXPECT_EQ(result.message,
                kNotDone + QStringLiteral(
                               "pyannote.audio не установлен в этой сборке (pyannote.audio — библиотека для Python, "
                               "внутри этой программы она работать не может; спикеров размечает внешний worker: "
                               "положите diarize_worker.py в папку %1 и создайте рядом с ним окружение .venv с "
                               "установленным pyannote.audio).")
                               .arg(QDir::toNativeSeparators(root.path())));
    }
    EXPECT_FALSE(QFileInfo::exists(root.file(QStringLiteral("worker-ran"))));
  }
}

TEST_F(Diarization, TheWorkerInstalledWithTheProgramRunsUnlessTheRootFolderHasItsOwn) {
  Root root;
  install_worker_interpreter(root.path());
  TempDir installed;
  install_worker_script(installed.path(), kMarkingWorker);
  const auto diarize = [&] {
    return diarize_audio_locally(default_process_runner(), root.audio, kToken, QStringLiteral("cpu"), root.path(),
                                 installed.path());
  };

  DiarizationResult result = diarize();
  EXPECT_EQ(result.message, kSuccess);
  EXPECT_EQ(result.segments, ordered_json::parse(R"([{"start": 0, "end": 1, "speaker": "A"}])"));
  EXPECT_TRUE(QFileInfo::exists(installed.file(QStringLiteral("worker-ran"))));

  // The root folder's own copy wins: a user may try a changed worker there.
  install_worker_script(root.path(), "print('{\"segments\": [{\"start\": 0, \"end\": 2, \"speaker\": \"OWN\"}]}')\n");
  result = diarize();
  EXPECT_EQ(result.segments, ordered_json::parse(R"([{"start": 0, "end": 2, "speaker": "OWN"}])"));
}

TEST_F(Diarization, WithTheWorkerInstalledOnlyTheEnvironmentIsAskedFor) {
  Root root;
  TempDir installed;
  install_worker_script(installed.path(), kMarkingWorker);
  const DiarizationResult result = diarize_audio_locally(default_process_runner(), root.audio, kToken,
                                                         QStringLiteral("cpu"), root.path(), installed.path());
  EXPECT_EQ(result.segments, ordered_json::array());
  EXPECT_EQ(result.message,
            kNotDone + QStringLiteral(
                           "pyannote.audio не установлен в этой сборке (pyannote.audio — библиотека для Python, "
                           "внутри этой программы она работать не может; спикеров размечает внешний worker: он "
                           "установлен вместе с программой в %1; создайте в папке %2 окружение .venv с установленным "
                           "pyannote.audio).")
                           .arg(QDir::toNativeSeparators(worker_script_path(installed.path())),
                                QDir::toNativeSeparators(root.path())));
  EXPECT_FALSE(QFileInfo::exists(installed.file(QStringLiteral("worker-ran"))));
}

TEST_F(Diarization, AWorkerThatCannotStartFailsWithThePlatformsError) {
  Root root;
  install_worker_script(root.path(), kMarkingWorker);
  // A regular file that cannot be executed.
  write_bytes(worker_interpreter_path(root.path()), "#!/bin/sh\n");
  QFile::setPermissions(worker_interpreter_path(root.path()), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  try {
    root.diarize();
    ADD_FAILURE() << "no ProcessStartError";
  } catch (const ProcessStartError& error) {
    EXPECT_EQ(QFileInfo(error.program()).absoluteFilePath(),
              QFileInfo(worker_interpreter_path(root.path())).absoluteFilePath());
    EXPECT_FALSE(error.message().contains(kToken));
  }
  EXPECT_FALSE(QFileInfo::exists(root.file(QStringLiteral("worker-ran"))));
}

// ---------------------------------------------------------------------------------------------
// The shipped worker, run by the system Python against the stand-in pyannote.audio.

namespace {

const QString kTurnsMessage =
    QStringLiteral("Спикеры размечены локально через pyannote.audio (спикеров: 2, реплик: 3).");

ordered_json turns() {
  return ordered_json::parse(R"([{"start": 0.0, "end": 1.5, "speaker": "SPEAKER_00"},
                                 {"start": 1.5, "end": 3.25, "speaker": "SPEAKER_01"},
                                 {"start": 3.25, "end": 4.125, "speaker": "SPEAKER_00"}])");
}

ordered_json exclusive_turns() {
  return ordered_json::parse(R"([{"start": 0.0, "end": 2.0, "speaker": "SPEAKER_00"},
                                 {"start": 2.0, "end": 4.125, "speaker": "SPEAKER_01"}])");
}

// The shipped worker in a root folder, with the stand-in library in the given mode.
struct ShippedWorker : Root {
  QString log_path = file(QStringLiteral("pyannote-calls.jsonl"));
  ScopedEnv python_path{"PYTHONPATH", glasopis::testing::pyannote_standin_dir().toLocal8Bit()};
  // Keeps the stand-in's compiled files out of the source tree.
  ScopedEnv no_bytecode{"PYTHONDONTWRITEBYTECODE", QByteArray("1")};
  ScopedEnv log{"STANDIN_PYANNOTE_LOG", log_path.toLocal8Bit()};
  ScopedEnv mode;

  explicit ShippedWorker(const char* standin_mode) : mode("STANDIN_PYANNOTE", QByteArray(standin_mode)) {
    install_shipped_worker(path());
    install_worker_interpreter(path());
  }

  std::vector<ordered_json> calls() const {
    std::vector<ordered_json> events;
    for (const QByteArray& line : read_bytes(log_path).split('\n')) {
      if (!line.trimmed().isEmpty()) events.push_back(ordered_json::parse(line.toStdString()));
    }
    return events;
  }

  ProcessResult run_directly(const QStringList& arguments, const QString& token) const {
    ProcessRequest request;
    request.program = worker_interpreter_path(path());
    request.arguments = QStringList{worker_script_path(path())} + arguments;
    request.environment = {{QStringLiteral("HF_TOKEN"), token}};
    return default_process_runner().run(request);
  }
};

}  // namespace

TEST_F(ShippedDiarizeWorker, LoadsTheCommunityPipelineWithTheTokenAndMovesOnlyForCuda) {
  for (const QString& device : {QStringLiteral("cpu"), QStringLiteral("cuda"), QStringLiteral("auto")}) {
    SCOPED_TRACE(device.toStdString());
    ShippedWorker worker("diarize_output");
    const DiarizationResult result = worker.diarize(device);
    EXPECT_EQ(result.message, kTurnsMessage);
    EXPECT_EQ(quoted(result.segments), quoted(turns()));

    std::vector<ordered_json> expected = {{{"event", "from_pretrained"},
                                           {"checkpoint", "pyannote/speaker-diarization-community-1"},
                                           {"kwargs", {{"token", to_utf8(kToken)}}}}};
    if (device == QStringLiteral("cuda")) expected.push_back({{"event", "to"}, {"device", "cuda"}});
    expected.push_back({{"event", "call"}, {"file", to_utf8(worker.audio)}});
    EXPECT_EQ(worker.calls(), expected);
  }
}

TEST_F(ShippedDiarizeWorker, TurnsEveryShapeOfPipelineResultIntoSegments) {
  const struct {
    const char* mode;
    QString device;
    ordered_json segments;
    QString message;
  } cases[] = {
      {"exclusive_only", QStringLiteral("cpu"), exclusive_turns(),
       QStringLiteral("Спикеры размечены локально через pyannote.audio (спикеров: 2, реплик: 2).")},
      {"annotation", QStringLiteral("cpu"), turns(), kTurnsMessage},
      {"no_tracks", QStringLiteral("cpu"), ordered_json::array(),
       QStringLiteral("Спикеры размечены локально через pyannote.audio (спикеров: 0, реплик: 0).")},
      // An empty main annotation still offers tracks: it is chosen, not skipped.
      {"empty_main", QStringLiteral("cpu"), ordered_json::array(),
       QStringLiteral("Спикеры размечены локально через pyannote.audio (спикеров: 0, реплик: 0).")},
      // Libraries chattering on stdout do not push the JSON off the last line.
      {"noisy", QStringLiteral("auto"), turns(), kTurnsMessage},
      // A failed move to the GPU leaves the pipeline where it was.
      {"cuda_fails", QStringLiteral("cuda"), turns(), kTurnsMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ShippedWorker worker(c.mode);
    const DiarizationResult result = worker.diarize(c.device);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(quoted(result.segments), quoted(c.segments));
  }
}

TEST_F(ShippedDiarizeWorker, FallsBackToTheOlderTokenParameter) {
  ShippedWorker worker("old_api");
  const DiarizationResult result = worker.diarize();
  EXPECT_EQ(result.message, kTurnsMessage);
  EXPECT_EQ(quoted(result.segments), quoted(turns()));
  const std::vector<ordered_json> calls = worker.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["kwargs"], ordered_json({{"token", to_utf8(kToken)}}));
  EXPECT_EQ(calls[1]["kwargs"], ordered_json({{"use_auth_token", to_utf8(kToken)}}));
  EXPECT_EQ(calls[2]["event"], "call");
}

TEST_F(ShippedDiarizeWorker, WithoutTorchcodecTheFfmpegProgramDecodesTheRecording) {
  const QString ffmpeg = find_executable(QStringLiteral("ffmpeg"));
  ASSERT_FALSE(ffmpeg.isEmpty());
  enum class Ffmpeg { OnPath, BesideTheWorker, Nowhere };
  for (const Ffmpeg where : {Ffmpeg::OnPath, Ffmpeg::BesideTheWorker, Ffmpeg::Nowhere}) {
    SCOPED_TRACE(static_cast<int>(where));
    ShippedWorker worker("no_torchcodec");
    glasopis::testing::make_sine_media(worker.audio, 2.0);
    TempDir empty_bin;
    std::optional<ScopedEnv> path;
    if (where != Ffmpeg::OnPath) path.emplace("PATH", empty_bin.path().toLocal8Bit());
    if (where == Ffmpeg::BesideTheWorker) {
      ASSERT_TRUE(QFile::link(ffmpeg, worker.file(QStringLiteral("ffmpeg"))));
    }

    const DiarizationResult result = worker.diarize();
    EXPECT_EQ(result.message, kTurnsMessage);
    EXPECT_EQ(quoted(result.segments), quoted(turns()));
    const std::vector<ordered_json> calls = worker.calls();
    ASSERT_EQ(calls.size(), 2u);
    const ordered_json& call = calls[1];
    if (where == Ffmpeg::Nowhere) {
      EXPECT_EQ(call, ordered_json({{"event", "call"}, {"file", to_utf8(worker.audio)}}));
    } else {
      EXPECT_EQ(call["sample_rate"], 16000);
      ASSERT_EQ(call["waveform_shape"].size(), 2u);
      EXPECT_EQ(call["waveform_shape"][0], 1);
      // Two seconds of mono 16 kHz, give or take the MP3 coder's padding.
      EXPECT_NEAR(call["waveform_shape"][1].get<double>(), 32000, 1200);
    }
  }

  ShippedWorker damaged("no_torchcodec");
  const DiarizationResult result = damaged.diarize();
  EXPECT_EQ(result.segments, ordered_json::array());
  EXPECT_TRUE(result.message.startsWith(kNotDone + QStringLiteral("FFmpeg не смог прочитать аудио: ")))
      << result.message.toStdString();
}

TEST_F(ShippedDiarizeWorker, FailuresEndInAReadableMessage) {
  const struct {
    const char* mode;
    bool audio_exists;
    QString message_start;
  } cases[] = {
      {"returns_none", true,
       kNotDone + QStringLiteral("не удалось загрузить pyannote/speaker-diarization-community-1: проверьте Hugging "
                                 "Face token и примите условия использования модели на "
                                 "https://hf.co/pyannote/speaker-diarization-community-1")},
      {"run_fails", true,
       kNotDone + QStringLiteral("RuntimeError: could not download the segmentation model with token ***")},
      {"broken_install", true,
       kNotDone + QStringLiteral("pyannote.audio не установлен в окружении .venv (libtorch_cuda.so: cannot open "
                                 "shared object file). Установите его: ")},
      {"diarize_output", false, kNotDone + QStringLiteral("аудиофайл не найден: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ShippedWorker worker(c.mode);
    if (!c.audio_exists) QFile::remove(worker.audio);
    const DiarizationResult result = worker.diarize();
    EXPECT_EQ(result.segments, ordered_json::array());
    EXPECT_TRUE(result.message.startsWith(c.message_start)) << result.message.toStdString();
    EXPECT_FALSE(result.message.contains(QLatin1Char('\n'))) << result.message.toStdString();
  }
}

TEST_F(ShippedDiarizeWorker, CommandLineStreamsAndExitStatus) {
  {
    SCOPED_TRACE("no audio path");
    ShippedWorker worker("diarize_output");
    const ProcessResult run = worker.run_directly({}, kToken);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.stdout_bytes.isEmpty());
    EXPECT_TRUE(run.stderr_bytes.contains("usage:")) << run.stderr_bytes.toStdString();
    EXPECT_TRUE(worker.calls().empty());
  }
  {
    SCOPED_TRACE("empty HF_TOKEN");
    ShippedWorker worker("diarize_output");
    const ProcessResult run =
        worker.run_directly({worker.audio, QStringLiteral("--device"), QStringLiteral("cpu")}, QString());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.stdout_bytes.isEmpty());
    EXPECT_TRUE(run.stderr_bytes.contains("HF_TOKEN")) << run.stderr_bytes.toStdString();
    EXPECT_TRUE(worker.calls().empty());
  }
  {
    SCOPED_TRACE("a failing pipeline");
    ShippedWorker worker("run_fails");
    const ProcessResult run =
        worker.run_directly({worker.audio, QStringLiteral("--device"), QStringLiteral("cpu")}, kToken);
    EXPECT_EQ(run.exit_code, 1);
    // The worker hides the token itself: its stderr may be read by more than this program.
    EXPECT_FALSE(run.stderr_bytes.contains(kToken.toUtf8())) << run.stderr_bytes.toStdString();
    EXPECT_TRUE(run.stderr_bytes.trimmed().endsWith("with token ***")) << run.stderr_bytes.toStdString();
    for (const QByteArray& line : run.stdout_bytes.trimmed().split('\n')) {
      EXPECT_FALSE(line.trimmed().startsWith('{')) << "a JSON line despite the failure";
    }
  }
  {
    SCOPED_TRACE("success with chatter");
    ShippedWorker worker("noisy");
    const ProcessResult run =
        worker.run_directly({worker.audio, QStringLiteral("--device"), QStringLiteral("auto")}, kToken);
    EXPECT_EQ(run.exit_code, 0);
    const QList<QByteArray> lines = run.stdout_bytes.trimmed().split('\n');
    ASSERT_GE(lines.size(), 2);
    // Progress first, one JSON object last; library prints went to stderr.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_FALSE(ordered_json::accept(lines[i].toStdString())) << lines[i].toStdString();
    }
    const ordered_json last = ordered_json::parse(lines.last().toStdString());
    EXPECT_EQ(quoted(last), quoted(ordered_json{{"segments", turns()}, {"message", to_utf8(kTurnsMessage)}}));
    EXPECT_FALSE(run.stdout_bytes.contains("Processing chunk"));
    EXPECT_TRUE(run.stderr_bytes.contains("Processing chunk"));
  }
}

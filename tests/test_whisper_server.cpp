// The Whisper-server provider against the real whisper.cpp server, built from the same pinned
// source as the program's own Whisper and started with a generated test model on a free loopback
// port: the engine on its own, in pieces, and a whole job through glasopis-cli.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <memory>

#include "engines/engine.h"
#include "engines/openai_transcription.h"
#include "platform/tools.h"
#include "service/providers.h"
#include "store/storage.h"
#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"
#include "support/whisper_inprocess_fixture.h"

using namespace glasopis;
using namespace glasopis::testing;
using Json = nlohmann::ordered_json;

namespace {

#ifdef GLASOPIS_WHISPER_SERVER

// A port nobody listens on right now: one a loopback server was just given and gave back.
int _free_port() {
  // probe is destroyed on return, which frees the port for whisper-server to bind.
  const LoopbackServer probe;
  return probe.port();
}

// whisper-server on 127.0.0.1, answering OpenAI's transcription path, until destroyed.
class WhisperServerProcess {
 public:
  // Each of up to five attempts uses a new port and a new QProcess. An attempt succeeds only if
  // the process starts within 10 s and /health answers 200. A failed health wait kills the process
  // before the next attempt, and output_ gathers what those attempts printed.
  explicit WhisperServerProcess(const QString& model) {
    // Another program may take the port between the probe and the server's bind: try again.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = _free_port();
      process_ = std::make_unique<QProcess>();
      // Merging the channels lets a single readAll capture both stdout and stderr for the failure
      // message in SetUp.
      process_->setProcessChannelMode(QProcess::MergedChannels);
      // The inference path puts transcription where base_url()'s /v1 prefix expects an
      // OpenAI-style endpoint. -l auto lets the server detect the language, which the engine test
      // checks.
      process_->start(
          QStringLiteral(GLASOPIS_WHISPER_SERVER),
          {QStringLiteral("-m"), model, QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
           QString::number(port_), QStringLiteral("--inference-path"), QStringLiteral("/v1/audio/transcriptions"),
           QStringLiteral("-t"), QStringLiteral("2"), QStringLiteral("-l"), QStringLiteral("auto")});
      if (!process_->waitForStarted(10000)) continue;
      ready_ = _wait_healthy();
      if (!ready_) _stop();
    }
  }
  ~WhisperServerProcess() { _stop(); }

  bool ready() const { return ready_; }
  QString base_url() const { return QStringLiteral("http://127.0.0.1:%1/v1").arg(port_); }
  QString output() const { return output_; }

 private:
  // Polls /health up to 600 times, pausing about 100 ms between polls through waitForFinished, and
  // stops early if the process exits. A transport error only means the server is not listening yet
  // and is retried.
  bool _wait_healthy() {
    HttpRequest health;
    health.url = QStringLiteral("http://127.0.0.1:%1/health").arg(port_);
    health.connect_timeout_seconds = 2;
    health.wait_timeout_seconds = 5;
    for (int i = 0; i < 600 && process_->state() == QProcess::Running; ++i) {
      try {
        if (shared_default_http_client()->send(health).status == 200) return true;
      } catch (const HttpTransportError&) {
        // Not listening yet.
      }
      process_->waitForFinished(100);
    }
    output_ += QString::fromUtf8(process_->readAll());
    return false;
  }
  // Kills the process, waits for it, keeps its last output, then drops it. A null process_ makes
  // the call a no-op, so both the destructor and a failed attempt can call it.
  void _stop() {
    if (!process_) return;
    process_->kill();
    process_->waitForFinished(10000);
    output_ += QString::fromUtf8(process_->readAll());
    process_.reset();
  }

  std::unique_ptr<QProcess> process_;
  int port_ = 0;
  bool ready_ = false;
  QString output_;
};

class WhisperServer : public ::testing::Test {
 protected:
  // Model, speech sample and server are built once and shared by every test in the suite. When
  // python_missing() is true, the suite skips before making any of them.
  static void SetUpTestSuite() {
    if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
    dir_ = std::make_unique<TempDir>();
    make_whisper_test_model(QStringLiteral("whisper"), dir_->file(QStringLiteral("ggml-test.bin")));
    speech_ = make_speech_mp3(dir_->path(), 2.0, 3);
    server_ = std::make_unique<WhisperServerProcess>(dir_->file(QStringLiteral("ggml-test.bin")));
  }
  static void TearDownTestSuite() {
    server_.reset();
    dir_.reset();
  }
  // server_ stays null when the suite-level skip fired, so the Python check has to come before it
  // is dereferenced. The assertion prints the server's output when it never became healthy.
  void SetUp() override {
    if (glasopis::testing::python_missing()) GTEST_SKIP() << glasopis::testing::kNoPython;
    ASSERT_TRUE(server_->ready()) << server_->output().toStdString();
  }

  // Each word must have punctuated_word and a non-empty word. Starts never go backwards, each end
  // is at or after its start, and ends stay within the speech duration plus half a second. An
  // ASSERT here returns only from this helper.
  static void expect_words_on_the_timeline(const Json& words) {
    ASSERT_TRUE(words.is_array());
    ASSERT_FALSE(words.empty());
    double previous_start = 0;
    for (const Json& word : words) {
      ASSERT_TRUE(word.contains("punctuated_word")) << word.dump();
      EXPECT_FALSE(word["word"].get<std::string>().empty());
      const double start = word["start"].get<double>();
      const double end = word["end"].get<double>();
      EXPECT_LE(previous_start, start) << word.dump();
      EXPECT_LE(start, end) << word.dump();
      EXPECT_LE(end, speech_.duration + 0.5) << word.dump();
      previous_start = start;
    }
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline SpeechSample speech_;
  static inline std::unique_ptr<WhisperServerProcess> server_;
};

#endif

}  // namespace

#ifdef GLASOPIS_WHISPER_SERVER

// The settings give the server URL with a trailing slash, and the engine must still reach the
// server.
TEST_F(WhisperServer, TheEngineReadsTheServersTokensAsWords) {
  TempDir tmp;
  const auto settings =
      make_settings(tmp.file(QStringLiteral("root")),
                    {{QStringLiteral("whisperServerUrl"), server_->base_url() + QStringLiteral("/")}});
  const std::unique_ptr<TranscriptionEngine> engine =
      make_engine(QStringLiteral("whisper_server"), default_engine_tools());
  // Never set, so the transcription runs to completion.
  const CancelFlag never{false};
  const TranscriptionResult result = engine->transcribe(speech_.path, *settings, {}, never);
  EXPECT_FALSE(result.transcript.isEmpty());
  EXPECT_EQ(result.transcript, result.transcript.trimmed());
  expect_words_on_the_timeline(result.words);
  // The server names the language in full ("english"); the program keeps its code.
  ASSERT_TRUE(result.language.has_value());
  // The language must be a two- or three-letter lowercase code.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z]{2,3}$")).match(*result.language).hasMatch())
      << result.language->toStdString();
  ASSERT_TRUE(result.language_probability.has_value());
  EXPECT_GT(*result.language_probability, 0.0);
  EXPECT_LE(*result.language_probability, 1.0);
}

// Pieces are stream copies without a gapless header; the server's own decoder must read them.
TEST_F(WhisperServer, PiecesOfARecordingAreReadByTheServer) {
  // The endpoint's name is the first field, and it opens the progress messages matched below.
  const WhisperApiEndpoint endpoint{QStringLiteral("Whisper-сервер"), server_->base_url(), QString(),
                                    QStringLiteral("whisper-1"),      std::nullopt,        600};
  WhisperApiOptions options;
  // A 180 kB piece limit forces the recording into at least two pieces, which the final progress
  // message must report.
  options.max_piece_bytes = 180 * 1000;
  std::vector<QString> messages;
  const CancelFlag never{false};
  const TranscriptionResult result = transcribe_whisper_api(
      speech_.path, endpoint, default_engine_tools(), [&](const EngineProgress& p) { messages.push_back(p.message); },
      never, options);
  ASSERT_FALSE(messages.empty());
  // The back-reference \1 requires the count of finished pieces to equal the total.
  const QRegularExpressionMatch done =
      QRegularExpression(QStringLiteral("^Whisper-сервер: готово частей (\\d+) из \\1\\.$")).match(messages.back());
  ASSERT_TRUE(done.hasMatch()) << messages.back().toStdString();
  EXPECT_GE(done.captured(1).toInt(), 2);
  EXPECT_FALSE(result.transcript.isEmpty());
  expect_words_on_the_timeline(result.words);
}

// Runs glasopis-cli add with the data root set to a temporary directory, the server URL set to
// this suite's server, and local_template as the text provider. The first output line is the job
// id, and the job is read back from the SQLite store under that root.
TEST_F(WhisperServer, AJobRunsToDoneThroughTheCommandLine) {
  TempDir tmp;
  QProcess cli;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), tmp.file(QStringLiteral("root")));
  env.insert(QStringLiteral("WHISPER_SERVER_URL"), server_->base_url());
  env.insert(QStringLiteral("TEXT_AI_PROVIDER"), QStringLiteral("local_template"));
  cli.setProcessEnvironment(env);
  cli.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli"),
            {QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("whisper_server"), speech_.path});
  // Allows up to five minutes (300000 ms) for the whole job.
  ASSERT_TRUE(cli.waitForFinished(300000));
  const QString out = QString::fromUtf8(cli.readAllStandardOutput());
  ASSERT_EQ(cli.exitCode(), 0) << out.toStdString() << cli.readAllStandardError().toStdString();

  const QString id = out.section(QLatin1Char('\n'), 0, 0);
  const LocalJob job = LocalJobStore(tmp.file(QStringLiteral("root/data/local-transcriber.sqlite"))).get_job(id);
  EXPECT_EQ(job.status, QStringLiteral("done"));
  EXPECT_EQ(job.provider, QStringLiteral("whisper_server"));
  EXPECT_FALSE(job.transcript.isEmpty());
  expect_words_on_the_timeline(job.words());
  EXPECT_FALSE(job.outputs[u"subtitles"].isEmpty());
  // The subtitles must start like SRT, with cue 1 and a 00:00: timestamp.
  EXPECT_TRUE(job.outputs[u"subtitles"].startsWith(QStringLiteral("1\n00:00:")))
      << job.outputs[u"subtitles"].left(80).toStdString();
  ASSERT_TRUE(job.language.has_value());
}

#else

// Stands in for the suite when the build has no whisper-server, so the test list shows why nothing
// ran.
TEST(WhisperServer, NeedsWhisperCpp) { GTEST_SKIP() << "built without whisper.cpp (GLASOPIS_WITH_WHISPER=OFF)"; }

#endif

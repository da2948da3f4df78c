// Thirty files through `glasopis-cli add --provider groq_whisper` against a loopback Whisper API
// that takes a second per answer: the wall time with one cloud job at a time against several.
// Extraction stays one at a time, so the figure also shows what FFmpeg costs per file.
//
//   cmake --build build --target glasopis-cli bench_cloud_jobs && build/bench/bench_cloud_jobs
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <chrono>
#include <thread>

#include "settings/config.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/temp_root.h"

namespace {

using namespace glasopis;
using namespace glasopis::testing;

constexpr int kFiles = 30;

const char* kReply = R"({"text":"Один файл.","language":"russian","duration":1.0,
  "segments":[{"start":0.0,"end":1.0,"text":"Один файл."}],
  "words":[{"word":"Один","start":0.1,"end":0.4},{"word":"файл","start":0.5,"end":0.9}]})";

void BM_cli_add_thirty_files(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  TempDir tmp;
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  for (int i = 0; i < kFiles; ++i)
    make_sine_media(tmp.file(QStringLiteral("in/%1.wav").arg(i, 2, 10, QLatin1Char('0'))), 1.0);
  LoopbackServer server([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return LoopbackReply::json(kReply);
  });
  int run = 0;
  for (auto _ : state) {
    const QString root = tmp.file(QStringLiteral("root%1").arg(++run));
    auto credentials = std::make_shared<MemoryCredentialStore>();
    // The settings file names the AI stage too: saved, it would win over TEXT_AI_PROVIDER below and
    // send five more requests per file to the same server.
    LocalSettings::load(root, credentials)
        .save_updates({{QStringLiteral("cloudJobsAtOnce"), QString::number(at_once)},
                       {QStringLiteral("textAiProvider"), QStringLiteral("local_template")}});

    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root);
    env.insert(QStringLiteral("GROQ_BASE_URL"), server.base_qurl());
    env.insert(QStringLiteral("GROQ_API_KEY"), QStringLiteral("gsk-bench"));
    env.insert(QStringLiteral("TEXT_AI_PROVIDER"), QStringLiteral("local_template"));
    cli.setProcessEnvironment(env);
    const auto start = std::chrono::steady_clock::now();
    cli.start(QStringLiteral(GLASOPIS_BINARY_DIR "/glasopis-cli"),
              {QStringLiteral("add"), QStringLiteral("--provider"), QStringLiteral("groq_whisper"),
               tmp.file(QStringLiteral("in"))});
    cli.waitForFinished(-1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cli.exitCode() != 0) {
      state.SkipWithError(("glasopis-cli failed: " + cli.readAllStandardError().toStdString()).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["files"] = kFiles;
  state.counters["requests"] = static_cast<double>(server.request_count());
}
BENCHMARK(BM_cli_add_thirty_files)->Arg(1)->Arg(3)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

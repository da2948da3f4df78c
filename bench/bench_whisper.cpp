// Local Whisper in process: our transcribe_whisper against whisper.cpp's own whisper-cli (same
// source, model, recording, thread count and decoding settings), and the real-time factor of
// models with the real dimensions of "base" and "small".
//
// No real model can be fetched here, so the models have random weights (the encoder's cost does
// not depend on them; the decoder is set up to write 60 confident tokens per 30-second window, see
// tests/support/whisper_inprocess_models.py). Model files and recordings are made once and kept
// in <temp>/glasopis-bench-whisper. Build whisper-cli first for the comparison:
//   cmake --build build --target whisper-cli bench_whisper && build/bench/bench_whisper
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <chrono>
#include <map>

#include "../tests/support/whisper_inprocess_fixture.h"
#include "engines/local_whisper.h"
#include "platform/tools.h"
#include "engines/whisper_models.h"

namespace {

using namespace glasopis;

struct Recording {
  QString path;
  double seconds = 0;
};

QString cache_dir() {
  const QString dir = QDir(QDir::tempPath()).filePath(QStringLiteral("glasopis-bench-whisper"));
  QDir().mkpath(dir + QStringLiteral("/models"));
  return dir;
}

QString models_dir() { return cache_dir() + QStringLiteral("/models"); }

// ggml-<dims>.bin with random weights, and the VAD model, written once.
QString model(const QString& dims) {
  const QString path = QDir(models_dir()).filePath(QStringLiteral("ggml-%1.bin").arg(dims));
  if (!QFileInfo::exists(path)) {
    testing::make_whisper_test_model(QStringLiteral("whisper"), path + QStringLiteral(".tmp"), dims);
    QFile::rename(path + QStringLiteral(".tmp"), path);
  }
  const QString vad = QDir(models_dir()).filePath(QString::fromLatin1(kWhisperVadFileName));
  if (!QFileInfo::exists(vad)) testing::make_whisper_test_model(QStringLiteral("vad"), vad);
  return path;
}

// espeak-ng speech (Russian, a 2 s pause, English), `repeats` sentences per language.
Recording recording(int repeats) {
  static std::map<int, Recording> made;
  if (made.count(repeats)) return made[repeats];
  const QString dir = cache_dir() + QStringLiteral("/speech-%1").arg(repeats);
  QDir().mkpath(dir);
  const testing::SpeechSample sample = testing::make_speech_mp3(dir, 2.0, repeats);
  return made[repeats] = {sample.path, sample.duration};
}

TranscriptionResult ours(const QString& audio, const QString& dims) {
  // No worker beside the program: transcribe_whisper uses whisper.cpp in process.
  static const QString root = cache_dir() + QStringLiteral("/root");
  QDir().mkpath(root);
  return transcribe_whisper(audio, models_dir(), dims, QStringLiteral("cpu"), QStringLiteral("float16"), root,
                            default_engine_tools());
}

QString whisper_cli() {
#ifdef GLASOPIS_WHISPER_CLI
  if (QFileInfo(QStringLiteral(GLASOPIS_WHISPER_CLI)).isExecutable()) return QStringLiteral(GLASOPIS_WHISPER_CLI);
#endif
  return {};
}

// whisper-cli with what transcribe_whisper does: language detection, beam search of 5 (5
// candidates when falling back), Silero VAD, token timestamps (-ojf), one thread per physical core.
void theirs(const QString& cli, const QString& audio, const QString& model_path) {
  const QString out = cache_dir() + QStringLiteral("/cli-out");
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(cli, {QStringLiteral("-m"), model_path, QStringLiteral("-f"), audio, QStringLiteral("-l"),
                      QStringLiteral("auto"), QStringLiteral("-bs"), QStringLiteral("5"), QStringLiteral("-bo"),
                      QStringLiteral("5"), QStringLiteral("-t"), QString::number(physical_core_count()),
                      QStringLiteral("--vad"), QStringLiteral("-vm"),
                      QDir(models_dir()).filePath(QString::fromLatin1(kWhisperVadFileName)), QStringLiteral("-ojf"),
                      QStringLiteral("-of"), out, QStringLiteral("-np")});
  if (!process.waitForFinished(-1) || process.exitCode() != 0) {
    throw std::runtime_error("whisper-cli failed: " + process.readAll().toStdString());
  }
}

double seconds_of(const std::function<void()>& run) {
  QElapsedTimer timer;
  timer.start();
  run();
  return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// Both programs in turn on every iteration, so a busy machine slows both alike.
void BM_OursAgainstWhisperCli(benchmark::State& state) {
  const QString cli = whisper_cli();
  if (cli.isEmpty()) {
    state.SkipWithError("whisper-cli is not built: cmake --build build --target whisper-cli");
    return;
  }
  const QString dims = QStringLiteral("base");
  const QString model_path = model(dims);
  const Recording rec = recording(3);
  ours(rec.path, dims);  // warm the file cache for both
  double ours_total = 0;
  double cli_total = 0;
  for (auto _ : state) {
    const double a = seconds_of([&] { benchmark::DoNotOptimize(ours(rec.path, dims)); });
    const double b = seconds_of([&] { theirs(cli, rec.path, model_path); });
    ours_total += a;
    cli_total += b;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["audio_s"] = rec.seconds;
  state.counters["ours_s"] = ours_total / n;
  state.counters["cli_s"] = cli_total / n;
  state.counters["ours_per_cli"] = ours_total / cli_total;
  state.counters["threads"] = physical_core_count();
}
BENCHMARK(BM_OursAgainstWhisperCli)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// Wall time over recording length; below 1 is faster than real time.
void BM_RealTimeFactor(benchmark::State& state, const char* dims_name) {
  const QString dims = QString::fromLatin1(dims_name);
  model(dims);
  const Recording rec = recording(8);
  double total = 0;
  size_t words = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] { words = ours(rec.path, dims).words.size(); });
    total += t;
    state.SetIterationTime(t);
  }
  state.counters["audio_s"] = rec.seconds;
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / rec.seconds;
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK_CAPTURE(BM_RealTimeFactor, base, "base")->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RealTimeFactor, small, "small")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

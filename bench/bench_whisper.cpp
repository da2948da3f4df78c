// Local Whisper in process: our transcribe_whisper against whisper.cpp's own whisper-cli (same
// source, model, recording, thread count and decoding settings), and the real-time factor of
// models with the real dimensions of "base" and "small", and how often the check for repetition
// loops decodes a window again (BM_LoopsOnALongRecording).
//
// BM_Table/<model>/<weights>/<decoding> runs both programs as child processes on models with the
// dimensions of tiny, base and small, in f16 and q8_0, with beam search of 5 and greedy decoding,
// and reports our real-time factor, ours ÷ whisper-cli and the peak memory of each.
//
// No real model can be fetched here, so the models have random weights (the encoder's cost does
// not depend on them; the decoder is set up to write 60 confident tokens per 30-second window, see
// tests/support/whisper_inprocess_models.py). Model files and recordings are made once and kept
// in <temp>/glasopis-bench-whisper. Build whisper-cli first for the comparison:
//   cmake --build build --target whisper-cli bench_whisper && build/bench/bench_whisper
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/whisper_inprocess_fixture.h"
#include "engines/local_whisper.h"
#include "engines/whisper_models.h"
#include "platform/tools.h"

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

TranscriptionResult ours(const QString& audio, const QString& dims, const WhisperOptions& options = {}) {
  // No worker beside the program: transcribe_whisper uses whisper.cpp in process.
  static const QString root = cache_dir() + QStringLiteral("/root");
  QDir().mkpath(root);
  return transcribe_whisper(audio, models_dir(), dims, QStringLiteral("cpu"), QStringLiteral("float16"), root,
                            default_engine_tools(), {}, options);
}

// `seconds` of espeak-ng speech: under a minute of a lecture-like text, repeated by FFmpeg to the
// length asked for, made once.
Recording long_recording(int seconds) {
  const QString dir = cache_dir() + QStringLiteral("/long");
  const QString path = dir + QStringLiteral("/speech-%1.mp3").arg(seconds);
  if (!QFileInfo::exists(path)) {
    QDir().mkpath(dir);
    const QString wav = dir + QStringLiteral("/part.wav");
    const QString text = QStringLiteral(
        "Сегодня мы продолжаем разговор о производных. В прошлый раз мы определили производную как предел "
        "отношения приращения функции к приращению аргумента. Теперь посмотрим, как этим пользоваться. "
        "Возьмём функцию икс в квадрате и найдём её производную в точке один. Приращение функции равно два "
        "дельта икс плюс дельта икс в квадрате. Разделим на дельта икс и устремим его к нулю: получим два. "
        "Геометрически это угловой коэффициент касательной к параболе. Запишите, пожалуйста, это определение, "
        "оно понадобится на экзамене. Следующий вопрос: правило дифференцирования произведения. Производная "
        "произведения равна производной первого множителя, умноженной на второй, плюс первый, умноженный на "
        "производную второго. Докажем это правило, опираясь на определение. Вопросы есть? Хорошо, идём дальше.");
    testing::run_tool(QStringLiteral("espeak-ng"),
                      {QStringLiteral("-v"), QStringLiteral("ru"), QStringLiteral("-w"), wav, text});
    testing::run_tool(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
         QStringLiteral("-stream_loop"), QStringLiteral("-1"), QStringLiteral("-i"), wav, QStringLiteral("-t"),
         QString::number(seconds), QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"),
         QStringLiteral("16000"), QStringLiteral("-b:a"), QStringLiteral("32k"), path + QStringLiteral(".tmp.mp3")});
    QFile::rename(path + QStringLiteral(".tmp.mp3"), path);
  }
  return {path, static_cast<double>(seconds)};
}

void set_loop_counters(benchmark::State& state, const WhisperLoopStats& stats) {
  state.counters["segments"] = stats.segments;
  state.counters["looping"] = stats.looping;
  state.counters["redecoded"] = stats.redecoded;
  state.counters["replaced"] = stats.replaced;
}

QString whisper_cli() {
#ifdef GLASOPIS_WHISPER_CLI
  if (QFileInfo(QStringLiteral(GLASOPIS_WHISPER_CLI)).isExecutable()) return QStringLiteral(GLASOPIS_WHISPER_CLI);
#endif
  return {};
}

QString whisper_quantize() {
#ifdef GLASOPIS_WHISPER_QUANTIZE
  if (QFileInfo(QStringLiteral(GLASOPIS_WHISPER_QUANTIZE)).isExecutable())
    return QStringLiteral(GLASOPIS_WHISPER_QUANTIZE);
#endif
  return {};
}

// whisper-cli with what transcribe_whisper does: language detection, beam search of 5 (5
// candidates when falling back), Silero VAD, token timestamps (-ojf), one thread per physical core.
void theirs(const QString& cli, const QString& audio, const QString& model_path) {
  const QString out = cache_dir() + QStringLiteral("/cli-out");
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(
      cli, {QStringLiteral("-m"), model_path, QStringLiteral("-f"), audio, QStringLiteral("-l"), QStringLiteral("auto"),
            QStringLiteral("-bs"), QStringLiteral("5"), QStringLiteral("-bo"), QStringLiteral("5"),
            QStringLiteral("-t"), QString::number(physical_core_count()), QStringLiteral("--vad"),
            QStringLiteral("-vm"), QDir(models_dir()).filePath(QString::fromLatin1(kWhisperVadFileName)),
            QStringLiteral("-ojf"), QStringLiteral("-of"), out, QStringLiteral("-np")});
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
  WhisperLoopStats stats;
  for (auto _ : state) {
    const double t = seconds_of([&] { words = ours(rec.path, dims, {.loop_stats = &stats}).words.size(); });
    total += t;
    state.SetIterationTime(t);
  }
  state.counters["audio_s"] = rec.seconds;
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / rec.seconds;
  state.counters["words"] = static_cast<double>(words);
  set_loop_counters(state, stats);
}
BENCHMARK_CAPTURE(BM_RealTimeFactor, base, "base")->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RealTimeFactor, small, "small")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// How often the check for repetition loops fires on a long recording (ten minutes; an hour with
// the argument 3600), and what decoding those windows again costs: the same run with the
// check's second decodings off (rtf_unchecked).
void BM_LoopsOnALongRecording(benchmark::State& state) {
  const QString dims = QStringLiteral("tiny");
  model(dims);
  const Recording rec = long_recording(static_cast<int>(state.range(0)));
  WhisperLoopStats stats;
  double checked = 0;
  double unchecked = 0;
  for (auto _ : state) {
    const double t = seconds_of([&] { ours(rec.path, dims, {.speed = QStringLiteral("fast"), .loop_stats = &stats}); });
    checked += t;
    unchecked += seconds_of([&] { ours(rec.path, dims, {.speed = QStringLiteral("fast"), .redecode_loops = false}); });
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["audio_s"] = rec.seconds;
  state.counters["rtf"] = checked / n / rec.seconds;
  state.counters["rtf_unchecked"] = unchecked / n / rec.seconds;
  set_loop_counters(state, stats);
}
BENCHMARK(BM_LoopsOnALongRecording)->Arg(600)->Arg(3600)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- the table: both programs as child processes ----

struct ChildRun {
  double seconds = 0;
  double peak_mb = 0;
};

extern "C" char** environ;

// Runs `program` with `arguments`, its output thrown away; the wall time and the child's peak
// resident memory (ru_maxrss of wait4).
ChildRun run_child(const QString& program, const QStringList& arguments) {
  std::vector<std::string> strings{program.toStdString()};
  for (const QString& argument : arguments) strings.push_back(argument.toStdString());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + strings[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(strings[0] + " failed");
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// ggml-<dims>-q8_0.bin, quantized once from the f16 file by whisper.cpp's own tool: the file our
// engine picks for the compute type "int8".
void quantized_model(const QString& dims) {
  const QString f16 = model(dims);
  const QString path = QDir(models_dir()).filePath(QStringLiteral("ggml-%1-q8_0.bin").arg(dims));
  if (QFileInfo::exists(path)) return;
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(whisper_quantize(), {f16, path + QStringLiteral(".tmp"), QStringLiteral("q8_0")});
  if (!process.waitForFinished(-1) || process.exitCode() != 0) {
    throw std::runtime_error("whisper-quantize failed: " + process.readAll().toStdString());
  }
  QFile::rename(path + QStringLiteral(".tmp"), path);
}

void BM_Table(benchmark::State& state, const char* dims_name, bool q8, bool beam) {
  const QString cli = whisper_cli();
  if (cli.isEmpty() || (q8 && whisper_quantize().isEmpty())) {
    state.SkipWithError("whisper-cli or whisper-quantize is not built");
    return;
  }
  const QString dims = QString::fromLatin1(dims_name);
  const QString f16_path = model(dims);
  if (q8) quantized_model(dims);
  const QString model_path = q8 ? QDir(models_dir()).filePath(QStringLiteral("ggml-%1-q8_0.bin").arg(dims)) : f16_path;
  const Recording rec = recording(3);
  static const QString root = cache_dir() + QStringLiteral("/root");
  QDir().mkpath(root);
  const QStringList ours_arguments{rec.path,
                                   models_dir(),
                                   dims,
                                   q8 ? QStringLiteral("int8") : QStringLiteral("float16"),
                                   beam ? QStringLiteral("accurate") : QStringLiteral("fast"),
                                   root};
  const QString candidates = beam ? QStringLiteral("5") : QStringLiteral("1");
  const QStringList cli_arguments{QStringLiteral("-m"),
                                  model_path,
                                  QStringLiteral("-f"),
                                  rec.path,
                                  QStringLiteral("-l"),
                                  QStringLiteral("auto"),
                                  QStringLiteral("-bs"),
                                  candidates,
                                  QStringLiteral("-bo"),
                                  candidates,
                                  QStringLiteral("-t"),
                                  QString::number(physical_core_count()),
                                  QStringLiteral("-fa"),
                                  QStringLiteral("--vad"),
                                  QStringLiteral("-vm"),
                                  QDir(models_dir()).filePath(QString::fromLatin1(kWhisperVadFileName)),
                                  QStringLiteral("-ojf"),
                                  QStringLiteral("-of"),
                                  cache_dir() + QStringLiteral("/cli-out"),
                                  QStringLiteral("-np")};
  run_child(QStringLiteral(GLASOPIS_BENCH_WHISPER_RUN), ours_arguments);  // warm the file cache for both
  double ours_total = 0;
  double cli_total = 0;
  double ours_mb = 0;
  double cli_mb = 0;
  for (auto _ : state) {
    const ChildRun a = run_child(QStringLiteral(GLASOPIS_BENCH_WHISPER_RUN), ours_arguments);
    const ChildRun b = run_child(cli, cli_arguments);
    ours_total += a.seconds;
    cli_total += b.seconds;
    ours_mb = std::max(ours_mb, a.peak_mb);
    cli_mb = std::max(cli_mb, b.peak_mb);
    state.SetIterationTime(a.seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["audio_s"] = rec.seconds;
  state.counters["rtf"] = ours_total / n / rec.seconds;
  state.counters["ours_per_cli"] = ours_total / cli_total;
  state.counters["ours_MB"] = ours_mb;
  state.counters["cli_MB"] = cli_mb;
}

void register_table() {
  for (const char* dims : {"tiny", "base", "small"}) {
    for (const bool q8 : {false, true}) {
      for (const bool beam : {true, false}) {
        const std::string name =
            std::string("BM_Table/") + dims + (q8 ? "/q8_0" : "/f16") + (beam ? "/beam5" : "/greedy");
        benchmark::RegisterBenchmark(name.c_str(), BM_Table, dims, q8, beam)
            ->UseManualTime()
            ->Iterations(std::string(dims) == "small" ? 1 : 2)
            ->Unit(benchmark::kSecond);
      }
    }
  }
}

const int table_registered = (register_table(), 0);

}  // namespace

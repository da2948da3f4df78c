// Child-process capture throughput, start-up cost, the media folder walk and audio extraction.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "media/ffmpeg_tools.h"
#include "media/media.h"
#include "platform/process_runner.h"

using namespace glasopis;

namespace {

ProcessRequest shell(const QString& script) {
  ProcessRequest request;
  request.program = QStringLiteral("/bin/sh");
  request.arguments = {QStringLiteral("-c"), script};
  return request;
}

}  // namespace

// Raw PCM from FFmpeg can reach hundreds of megabytes on standard output.
static void BM_CaptureStdout(benchmark::State& state) {
  const qint64 bytes = state.range(0) << 20;
  const ProcessRequest request = shell(QStringLiteral("head -c %1 /dev/zero").arg(bytes));
  for (auto _ : state) {
    const ProcessResult result = default_process_runner().run(request);
    if (result.stdout_bytes.size() != bytes) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_CaptureStdout)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_StartAndWait(benchmark::State& state) {
  ProcessRequest request;
  request.program = QStringLiteral("/bin/true");
  for (auto _ : state) benchmark::DoNotOptimize(default_process_runner().run(request));
}
BENCHMARK(BM_StartAndWait)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_CollectMediaPaths(benchmark::State& state) {
  QTemporaryDir dir;
  const int folders = static_cast<int>(state.range(0));
  for (int f = 0; f < folders; ++f) {
    const QString folder = dir.filePath(QStringLiteral("f%1/sub").arg(f));
    QDir().mkpath(folder);
    for (int i = 0; i < 50; ++i) {
      QFile file(QStringLiteral("%1/Запись %2.%3")
                     .arg(folder)
                     .arg(i)
                     .arg(i % 2 ? QStringLiteral("mp3") : QStringLiteral("txt")));
      file.open(QIODevice::WriteOnly);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(collect_media_paths({dir.path()}));
  state.SetItemsProcessed(state.iterations() * folders * 50);
}
BENCHMARK(BM_CollectMediaPaths)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// One minute of 44.1 kHz stereo WAV to the mono 16 kHz MP3 the engines take.
static void BM_ExtractAudioMp3(benchmark::State& state) {
  QTemporaryDir dir;
  const QString source = dir.filePath(QStringLiteral("minute.wav"));
  run_ffmpeg(default_process_runner(), {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                                        QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                        QStringLiteral("sine=frequency=440:sample_rate=44100:duration=60"),
                                        QStringLiteral("-ac"), QStringLiteral("2"), source});
  const QString audio = dir.filePath(QStringLiteral("cache/minute.mp3"));
  for (auto _ : state) extract_audio_mp3(default_process_runner(), source, audio);
}
BENCHMARK(BM_ExtractAudioMp3)->Unit(benchmark::kMillisecond)->UseRealTime();

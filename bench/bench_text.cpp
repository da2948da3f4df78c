// Code-point measures run on every AI chunk and every export; keep them cheap on long texts.
#include <benchmark/benchmark.h>

#include "core/text.h"

static void BM_cp_length_long_text(benchmark::State& state) {
  const QString text = QString::fromUtf8("Транскрипт 🎙 ").repeated(25000);
  for (auto _ : state) benchmark::DoNotOptimize(glasopis::cp_length(text));
  state.SetBytesProcessed(state.iterations() * text.size() * 2);
}
BENCHMARK(BM_cp_length_long_text);

static void BM_trim_unicode(benchmark::State& state) {
  const QString text =
      QString::fromUtf8("\u3000 \n") + QString(100000, QLatin1Char('x')) + QString::fromUtf8(" \u00A0\n");
  for (auto _ : state) benchmark::DoNotOptimize(glasopis::trim_unicode(text));
}
BENCHMARK(BM_trim_unicode);

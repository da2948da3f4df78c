// Reading Deepgram's answer for a long recording: an hour of speech is about 10,000 words, and the
// answer repeats them under utterances. Parsing and extraction should stay small next to the upload.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/http.h"
#include "engines/deepgram.h"

namespace {

using nlohmann::ordered_json;

std::string _answer(int word_count) {
  ordered_json words = ordered_json::array();
  std::string transcript;
  for (int i = 0; i < word_count; ++i) {
    const double start = i * 0.36;
    words.push_back({{"word", "слово"},
                     {"start", start},
                     {"end", start + 0.3},
                     {"confidence", 0.93},
                     {"speaker", (i / 40) % 2},
                     {"speaker_confidence", 0.81},
                     {"punctuated_word", i % 12 == 11 ? "слово." : "слово"}});
    transcript += i % 12 == 11 ? "слово. " : "слово ";
  }
  ordered_json answer = {
      {"metadata", {{"duration", word_count * 0.36}, {"channels", 1}}},
      {"results",
       {{"channels",
         {{{"alternatives", {{{"transcript", transcript}, {"confidence", 0.97}, {"words", words}}}},
           {"detected_language", "ru"},
           {"language_confidence", 0.98}}}},
        {"utterances", {{{"start", 0}, {"end", word_count * 0.36}, {"transcript", transcript}, {"words", words}}}}}}};
  return answer.dump();
}

void BM_read_deepgram_answer(benchmark::State& state) {
  glasopis::HttpResponse response;
  response.status = 200;
  response.body = QByteArray::fromStdString(_answer(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    const ordered_json parsed = glasopis::parse_json_body(response, QStringLiteral("Deepgram"));
    const glasopis::DeepgramTranscript transcript = glasopis::extract_transcript(parsed);
    const glasopis::DeepgramLanguage language = glasopis::extract_language(parsed);
    benchmark::DoNotOptimize(transcript.words.size());
    benchmark::DoNotOptimize(language.probability);
  }
  state.SetBytesProcessed(state.iterations() * response.body.size());
  state.counters["answer_bytes"] = static_cast<double>(response.body.size());
}
BENCHMARK(BM_read_deepgram_answer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

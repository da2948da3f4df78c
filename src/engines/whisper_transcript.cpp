#include "engines/whisper_transcript.h"

#include <QStringList>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/text.h"
#include "engines/whisper_inprocess.h"

namespace glasopis {

PackedSpeech PackedSpeech::pack(const std::vector<float>& samples, std::vector<std::pair<qint64, qint64>> ranges,
                                int sample_rate) {
  PackedSpeech packed;
  packed.sample_rate_ = sample_rate;
  const auto total = static_cast<qint64>(samples.size());
  for (auto& [begin, end] : ranges) {
    begin = std::clamp<qint64>(begin, 0, total);
    end = std::clamp<qint64>(end, 0, total);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<qint64, qint64>> merged;
  for (const auto& range : ranges) {
    if (range.second <= range.first) continue;
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }

  qint64 size = 0;
  for (const auto& [begin, end] : merged) size += end - begin;
  if (!merged.empty()) size += kGapSamples * static_cast<qint64>(merged.size() - 1);
  packed.samples_.reserve(static_cast<size_t>(size));
  for (const auto& [begin, end] : merged) {
    if (!packed.stretches_.empty()) packed.samples_.insert(packed.samples_.end(), kGapSamples, 0.0f);
    packed.stretches_.push_back({begin, static_cast<qint64>(packed.samples_.size()), end - begin});
    packed.samples_.insert(packed.samples_.end(), samples.begin() + begin, samples.begin() + end);
  }
  return packed;
}

double PackedSpeech::source_time(double packed_seconds, bool is_end) const {
  if (stretches_.empty()) return 0;
  const double rate = sample_rate_;
  const double t = packed_seconds * rate;
  // The last stretch that starts at or before t.
  auto it = std::upper_bound(stretches_.begin(), stretches_.end(), t, [](double value, const Stretch& s) {
    return value < static_cast<double>(s.packed_start);
  });
  if (it == stretches_.begin()) return stretches_.front().source_start / rate;
  const Stretch& s = *(it - 1);
  const double offset = t - static_cast<double>(s.packed_start);
  if (offset <= static_cast<double>(s.length)) return (static_cast<double>(s.source_start) + offset) / rate;
  // In the gap after s (or past the end of the audio).
  if (is_end || it == stretches_.end()) return static_cast<double>(s.source_start + s.length) / rate;
  return static_cast<double>(it->source_start) / rate;
}

namespace {

bool _starts_with_space(const std::string& bytes) {
  return !bytes.empty() && (bytes[0] == ' ' || bytes[0] == '\t' || bytes[0] == '\n' || bytes[0] == '\r');
}

}  // namespace

std::vector<WordTiming> words_from_tokens(const std::vector<TokenPiece>& tokens) {
  std::vector<WordTiming> words;
  std::string bytes;
  double start = 0;
  double end = 0;
  bool open = false;
  auto flush = [&] {
    if (!open) return;
    const QString word = trim_unicode(from_utf8(bytes));
    if (!word.isEmpty()) words.push_back({word, start, std::max(start, end)});
    bytes.clear();
    open = false;
  };
  for (const TokenPiece& token : tokens) {
    if (token.bytes.empty()) continue;
    if (_starts_with_space(token.bytes)) flush();
    if (!open) {
      start = token.start;
      open = true;
    }
    bytes += token.bytes;
    end = token.end;
  }
  flush();
  return words;
}

TranscriptionResult join_whisper_segments(const std::vector<JobSegment>& segments) {
  using json = nlohmann::ordered_json;
  TranscriptionResult result;
  QStringList texts;
  for (const JobSegment& segment : segments) {
    const QByteArray utf8 = segment.data.toUtf8();
    const json data = json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
    if (!data.is_object() || !data.value("text", json()).is_string() || !data.value("words", json()).is_array()) {
      throw EngineError(
          QStringLiteral("Сохранённая часть транскрибации повреждена. Повторите задание, чтобы "
                         "транскрибировать запись заново."));
    }
    const QString text = trim_unicode(from_utf8(data["text"].get<std::string>()));
    if (!text.isEmpty()) texts.push_back(text);
    for (const json& word : data["words"]) result.words.push_back(word);
    if (!result.language && data.value("language", json()).is_string()) {
      result.language = from_utf8(data["language"].get<std::string>());
      if (data.value("language_probability", json()).is_number()) {
        result.language_probability = data["language_probability"].get<double>();
      }
    }
  }
  result.transcript = trim_unicode(texts.join(QLatin1Char(' ')));
  return result;
}

}  // namespace glasopis

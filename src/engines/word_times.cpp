#include "engines/word_times.h"

#include <QString>
#include <algorithm>
#include <cmath>

namespace glasopis {

namespace {

using Json = nlohmann::ordered_json;

std::optional<double> _time_of(const Json& word, const char* key) {
  const auto it = word.find(key);
  if (it == word.end()) return std::nullopt;
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    bool ok = false;
    value = QString::fromStdString(it->get_ref<const std::string&>()).trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

WordTimesCleaned clean_word_times(Json& words, std::optional<double> recording_seconds) {
  WordTimesCleaned counts;
  if (!words.is_array()) {
    words = Json::array();
    return counts;
  }
  const double length = recording_seconds && std::isfinite(*recording_seconds) && *recording_seconds > 0
                            ? std::min(*recording_seconds, kLongestRecordingSeconds)
                            : kLongestRecordingSeconds;
  const double lowest = -kWordTimeSlackSeconds;
  const double highest = length + kWordTimeSlackSeconds;
  // Kept words move forward in place: no second list of a lecture's words is built.
  size_t kept = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    Json& word = words[i];
    const std::optional<double> start = word.is_object() ? _time_of(word, "start") : std::nullopt;
    const std::optional<double> end = word.is_object() ? _time_of(word, "end") : std::nullopt;
    if (!start || !end || *start < lowest || *start > highest || *end < lowest) {
      ++counts.dropped;
      continue;
    }
    // Within the slack a time is the service's own and stays; only what lies beyond is pulled in.
    const double new_start = std::max(*start, 0.0);
    const double new_end = std::clamp(*end, new_start, highest);
    if (new_start != *start || new_end != *end || !word["start"].is_number() || !word["end"].is_number()) {
      if (new_start != *start || new_end != *end) ++counts.adjusted;
      word["start"] = new_start;
      word["end"] = new_end;
    }
    if (kept != i) words[kept] = std::move(word);
    ++kept;
  }
  if (kept < words.size()) {
    auto& list = words.get_ref<Json::array_t&>();
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  }
  return counts;
}

}  // namespace glasopis

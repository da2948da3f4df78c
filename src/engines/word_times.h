#pragma once
// One rule for the word times every engine gives back: services have sent negative times, times
// of 1e300 and words that end before they start, and every output built from the words (subtitles,
// the timed text, the player) trusts them.
#include <nlohmann/json.hpp>
#include <optional>

namespace glasopis {

// How far past the recording's end a word may reach before its time counts as impossible: a
// service's clock and FFmpeg's idea of the length differ by a frame or two, and a last word may
// run into the silence the encoder pads.
inline constexpr double kWordTimeSlackSeconds = 2.0;
// With no length known, no lecture is longer than this.
inline constexpr double kLongestRecordingSeconds = 48 * 3600.0;

struct WordTimesCleaned {
  int dropped = 0;   // words whose times were impossible
  int adjusted = 0;  // words kept with a time moved into the recording or an end raised to its start
};

// Cleans `words` (records with "start" and "end" in seconds, numbers or numeric text) in place:
// a word without both times, or with a time that is not finite, before -slack or past the length
// plus the slack, is dropped; the others get a start not below 0 and an end within [start,
// length + slack]. `recording_seconds` empty: only the outer limit of kLongestRecordingSeconds.
// Anything in `words` that is not an object is dropped as well.
WordTimesCleaned clean_word_times(nlohmann::ordered_json& words, std::optional<double> recording_seconds);

}  // namespace glasopis

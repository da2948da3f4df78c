#pragma once
// Times that tie the AI texts back to the recording. The transcript the AI stage sends is marked
// with the time of each paragraph ("[12:34]"), the requests ask the model to cite those times,
// and the texts it writes are searched for them, so that the job view can make each one a link
// into the player and show the sentence said there. Pure functions of their arguments.
#include <QString>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/timed_words.h"

namespace glasopis {

// "12:34" below an hour, "1:02:03" from an hour on; fractions are dropped.
QString reference_time_text(double seconds);

// A paragraph of the transcript the AI stage sends: a speaker turn, or a stretch of speech
// between pauses of 2 s or more, ending anyway once it has lasted 60 s.
struct ReferenceParagraph {
  double start = 0.0;
  QString text;

  bool operator==(const ReferenceParagraph&) const = default;
};
inline constexpr double kReferencePauseSeconds = 2.0;
inline constexpr double kReferenceParagraphSeconds = 60.0;
std::vector<ReferenceParagraph> reference_paragraphs(const std::vector<TimedWord>& words);

// The transcript for the AI stage: "[00:00] text", paragraphs apart by an empty line. Empty when
// the words hold no text (the job is then sent its plain transcript, as it always was).
QString timed_ai_transcript(const nlohmann::ordered_json& words);

// The sentence added to every AI request of a job whose transcript carries times. It is the
// program's own and stays out of the prompts the user edits.
extern const QString TIME_REFERENCE_NOTE;

// The end of the last word with text: how long the recording is, as far as the words tell.
double recording_seconds(const std::vector<TimedWord>& words);

// A time reference found in a text: "[12:34]" or "[1:02:03]" with its square brackets, at UTF-16
// offset `start`, `length` units long.
struct TimeReference {
  qsizetype start = 0;
  qsizetype length = 0;
  double seconds = 0.0;

  bool operator==(const TimeReference&) const = default;
};

// The references in `text` that lie within a recording of `recording` seconds (nothing when it is
// 0). Only "MM:SS" (minutes below 60) and "H:MM:SS" count, every part in range; anything else
// ("[99:99:99]", "[75:10]", a time past the end) stays text. Markdown is respected: a time that is
// a link's text or target, stands in a code span or a fenced code block, or whose bracket is
// escaped is no reference, so a reply cannot dress a link of its own as one.
std::vector<TimeReference> find_time_references(const QString& text, double recording);

// The sentence of the transcript being said at `seconds`: the words from the end of the previous
// sentence to the end of this one, at most 40 words around that moment. Empty when no word has
// text.
QString sentence_at_time(const std::vector<TimedWord>& words, double seconds);

}  // namespace glasopis

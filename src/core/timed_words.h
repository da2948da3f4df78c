#pragma once
// The word records of a transcription as the user listens to and corrects them: which word sounds
// at a moment, the paragraphs of the timed text, a corrected run of words with its times, the
// speakers' shown names, and the transcript rebuilt from the words. Pure functions of their
// arguments, like transcript_outputs.
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/transcript_outputs.h"

namespace glasopis {

// One word record as the timed text shows it. `text` is empty for a record with no text (it
// keeps its place so that indexes match the JSON list); `speaker` is empty when none was set.
struct TimedWord {
  QString text;
  double start = 0.0;
  double end = 0.0;
  QString speaker;

  bool operator==(const TimedWord&) const = default;
};

// One record per element of `words` (a JSON array; anything else gives none), a missing end
// moved to start + 0.2 s as the other outputs do.
std::vector<TimedWord> timed_words(const nlohmann::ordered_json& words);

// The word sounding at `seconds`: the last word with text that has started by then, so a pause
// keeps the word before it. -1 before the first word. `words` in the order of their starts.
int word_at_time(const std::vector<TimedWord>& words, double seconds);

// The text follows the playing word unless the user scrolled it within the last five seconds.
// Times in milliseconds of one monotonic clock.
inline constexpr qint64 kFollowPauseMs = 5000;
bool follows_playback(qint64 now_ms, std::optional<qint64> last_user_scroll_ms);

// A paragraph of the timed text: a speaker turn, or without speakers a stretch of speech between
// pauses of 1.5 s or more (a long stretch also ends after a sentence once it has 60 words).
struct TimedParagraph {
  QString speaker;
  std::vector<int> words;  // indexes into the word list, words with text only

  bool operator==(const TimedParagraph&) const = default;
};
std::vector<TimedParagraph> timed_paragraphs(const std::vector<TimedWord>& words);

// The transcript made from the words: each paragraph's words joined, paragraphs apart by an
// empty line.
QString transcript_from_words(const nlohmann::ordered_json& words);

// The words with records `first`..`last` (inclusive, indexes of `words`) replaced by the words of
// `text`, split at white space. The same number of words keep their records and times with the
// new text; another number share the run's time from the first start to the last end in
// proportion to their length in code points and take the first record's speaker. An empty
// `text` removes the run. Throws std::out_of_range for a run outside the list.
nlohmann::ordered_json replace_word_run(const nlohmann::ordered_json& words, int first, int last, const QString& text);
// Only the records that take the run's place in replace_word_run (none for an empty `text`).
nlohmann::ordered_json replacement_words(const nlohmann::ordered_json& words, int first, int last, const QString& text);

// One change of a word list: records first..first+remove-1 give way to `insert`.
struct WordSplice {
  int first = 0;
  int remove = 0;
  nlohmann::ordered_json insert = nlohmann::ordered_json::array();

  bool operator==(const WordSplice&) const = default;
};
// `words` with the splices made one after another. Throws std::out_of_range when one does not
// fit the list it meets (the list changed since the splices were made).
void apply_word_splices(nlohmann::ordered_json& words, const std::vector<WordSplice>& splices);

// The time written at code unit `position` of `line`, when one is there: "MM:SS" and "HH:MM:SS"
// as the timestamps and speakers show them, "HH:MM:SS,mmm" as the subtitles do.
std::optional<double> clock_time_at(const QString& line, qsizetype position);

// The speakers of `words` in the order they first speak; speaker number n (from 1) is entry n-1.
QStringList speaker_labels(const nlohmann::ordered_json& words);
// "Спикер n" for the n-th speaker of `labels`, or its name from `names` when it has one.
QString speaker_display_name(const QString& label, const QStringList& labels, const SpeakerNames& names);

// `speaker_names_json` read leniently: anything but an object of texts gives no names (a damaged
// value must not stop the outputs from being built); blank names are left out. Names are one
// line: line breaks and tabs in them are spaces, here, in the shown name and when renamed.
SpeakerNames parse_speaker_names(const QString& json_text);
QString speaker_names_json_text(const SpeakerNames& names);

// Names given by speaker number (1 = first to speak) put into `names` by label; a blank name
// removes the speaker's name. Throws Error with a Russian message for a number no speaker has.
SpeakerNames renamed_speakers(const nlohmann::ordered_json& words, SpeakerNames names,
                              const QMap<int, QString>& by_number);

}  // namespace glasopis

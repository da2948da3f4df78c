#pragma once
// Repetition loops in Whisper's output: on long audio its decoder can get stuck writing the same
// short phrase over and over, or the same sentence window after window. This part only reads
// texts, so it judges the in-process engine's segments and the external worker's words alike.
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <vector>

namespace glasopis {

// The words of a text as the loop checks compare them: split at white space, case folded, with
// the punctuation around them dropped ("Да," and "да" are the same word); pieces that are only
// punctuation are left out.
QStringList loop_words(const QString& text);
// One piece of text as loop_words compares it; empty when it is only punctuation.
QString loop_word(const QString& piece);

// A phrase of 1-4 words written again and again right after itself.
struct PhraseLoop {
  qsizetype first_word = 0;  // index of the first word of the first occurrence
  int phrase_words = 0;      // 0: no loop
  int repeats = 0;           // occurrences in a row, the first one counted
  // Words written only because of the loop: every occurrence after the first.
  qsizetype extra_words() const { return static_cast<qsizetype>(phrase_words) * (repeats - 1); }
  bool found() const { return phrase_words > 0; }
};

// A phrase of at most this many words...
constexpr int kLoopMaxPhraseWords = 4;
// ...that stands this many times in a row is a loop ("more than four times").
constexpr int kLoopMinRepeats = 5;
// A segment that says again exactly what the one before said is a loop when it has at least
// this many words: a lone "Да." after "Да." is ordinary speech.
constexpr qsizetype kLoopMinRepeatedSegmentWords = 2;

// The longest loop in `words` (the most extra words; of equal ones the shortest phrase, then the
// first). Linear in the number of words, so it can read a whole lecture.
PhraseLoop find_phrase_loop(const QStringList& words);

// Why a segment looks like a loop.
enum class LoopKind { None, RepeatedPhrase, RepeatsPrevious };

struct SegmentLoop {
  LoopKind kind = LoopKind::None;
  PhraseLoop phrase;          // RepeatedPhrase: the loop inside the segment
  qsizetype extra_words = 0;  // words written only because of the loop
  bool found() const { return kind != LoopKind::None; }
};

// One finding per segment text, in order: a segment with a phrase loop inside it, or one that
// repeats the segment before it (`previous` is the text before the first one, empty when none).
// A segment with both is a repeat of the one before (all its words are extra).
std::vector<SegmentLoop> find_segment_loops(const QStringList& segment_texts, const QString& previous = {});

// How good one decoding of a window is, for choosing between the first pass and a second one.
struct WindowDecoding {
  QStringList segment_texts;
  double mean_logprob = 0;  // mean log-probability of its text tokens
};

// Whether the second decoding of a window should replace the first: it has fewer words caught in
// loops (against the segment before the window, `previous`), or as many and a higher mean
// log-probability. A second decoding without any text never wins: trading speech for silence on
// the word of a second opinion would lose more than a loop costs.
bool second_decoding_is_better(const WindowDecoding& first, const WindowDecoding& second, const QString& previous);

// Words caught in loops over a list of segments: the sum of their findings' extra words.
qsizetype looped_words(const QStringList& segment_texts, const QString& previous = {});

// The job's note after a run of the in-process engine that decoded `redecoded` windows again
// and kept the second decoding of `replaced` of them; empty when no window was decoded again.
QString whisper_redecoding_note(int redecoded, int replaced);

// The job's note for a transcript whose words (records with "word", "start", "end") hold phrase
// loops: the longest of them with its time, and how many there are; empty when none. For the
// external worker, which gives words without segments and cannot decode a window again.
QString whisper_words_loop_note(const nlohmann::ordered_json& words);

// Every phrase loop in `words`, left to right, none overlapping another (of overlapping ones the
// one with the most extra words).
std::vector<PhraseLoop> find_phrase_loops(const QStringList& words);

}  // namespace glasopis

#pragma once
// Word-timed outputs: the timestamps list, the per-speaker transcript and SubRip subtitles,
// built from the word records of a transcription and optional speaker turns, bundled with the
// four AI tab texts. Everything here is a pure function of its arguments.
//
// A word record is a JSON object with "word", "start", "end" and optionally "speaker" and
// "punctuated_word" (the text shown when it is not blank); any other key an engine adds travels
// along untouched. A speaker segment is an object with "start", "end"
// and "speaker".
#include <QMap>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/output_kinds.h"

namespace glasopis {

// Every output kind's text but the transcript's: the word-timed ones built here, the AI ones as
// given.
using ProcessingOutputs = OutputTexts;

// Names the user gave the speakers of one job, by the speaker label of the word records.
using SpeakerNames = QMap<QString, QString>;

// `words` and `segments` are JSON arrays (anything else counts as an empty list). `prompted`
// holds AI texts by output key ("summary", "faq"); they pass through unchanged (a key that is no
// AI kind is left out). Speakers are shown as "Спикер 1", "Спикер 2"… in the order they first speak, or by
// their name in `names`. The caller's words are never modified.
ProcessingOutputs create_processing_outputs(const nlohmann::ordered_json& words,
                                            const nlohmann::ordered_json& segments = nlohmann::ordered_json::array(),
                                            const QMap<QString, QString>& prompted = {},
                                            const SpeakerNames& names = {});

// The text a word record shows ("punctuated_word" when not blank, else "word"), trimmed.
QString word_record_text(const nlohmann::ordered_json& word);
// The record's speaker label as text; empty when it has none (Deepgram's speaker 0 is "0").
QString word_record_speaker(const nlohmann::ordered_json& word);

// ---------------------------------------------------------------------------------------------
// Building blocks of create_processing_outputs. Declared here so the tests can pin each rule
// down on its own; other units should call create_processing_outputs only.
// ---------------------------------------------------------------------------------------------

// One group of consecutive words: start and end in seconds and the joined text.
struct WordChunk {
  double start = 0.0;
  double end = 0.0;
  QString text;

  bool operator==(const WordChunk&) const = default;
};

// A kept word inside a chunk under construction: trimmed text, start, and end (already moved to
// start + 0.2 s when the record had no usable end).
struct ChunkWord {
  QString text;
  double start = 0.0;
  double end = 0.0;
};

// Copies of `words` in which every word without a speaker takes the speaker of the first segment
// (in list order) whose closed interval holds the word's midpoint; "SPEAKER" when that segment
// has no label. Every other key of a word is kept as it was.
nlohmann::ordered_json _assign_speakers_to_words(const nlohmann::ordered_json& words,
                                                 const nlohmann::ordered_json& segments);

// Consecutive non-blank words grouped so that a chunk holds at most `max_words` words and spans
// at most `max_seconds` (unless it is one long word).
std::vector<WordChunk> _word_chunks(const nlohmann::ordered_json& words, double max_seconds, int max_words);
WordChunk _chunk_from_words(const std::vector<ChunkWord>& words);

QString _build_timestamps(const nlohmann::ordered_json& words);
QString _build_speakers(const nlohmann::ordered_json& words, const SpeakerNames& names = {});
// With more than one speaker a subtitle never spans a change of speaker, and the first one of
// each turn begins with "Имя: ". Cues come in the order they start, each lasts at least 0.2 s and
// ends no later than the next one starts; "-->" in their text becomes "→".
QString _build_srt(const nlohmann::ordered_json& words, const SpeakerNames& names = {});
QString _format_subtitle_text(const QString& text);

// Trimmed texts joined by single spaces, with punctuation marks , . ! ? ; : pulled onto the word
// before them.
QString _join_words(const QStringList& texts);
// White space collapsed, then cut to at most `max_chars` code points at a word boundary, ending
// in a full stop when anything was cut.
QString _limit(const QString& text, int max_chars);
// Drops a stutter: a word that repeats the previous kept word (case and edge punctuation
// ignored) with no punctuation mark between the two; the repeat's closing mark stays.
QString _remove_repeated_words(const QString& text);
QStringList _wrap_text(const QString& text, int max_chars, int max_lines);
// "MM:SS", or "HH:MM:SS" from one hour on.
QString _format_clock(double seconds);
// "HH:MM:SS,mmm".
QString _format_srt_time(double seconds);
// A JSON number, or a text holding a decimal number; anything else (and anything not finite) is 0.
double _safe_float(const nlohmann::ordered_json& value);

}  // namespace glasopis

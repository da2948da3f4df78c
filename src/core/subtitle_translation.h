#pragma once
// Translated subtitles: the job's SubRip cues sent to the AI chain in numbered batches, and each
// reply checked before anything is kept: every cue of the batch back once, under its number, in
// the language asked for. The cues keep their numbers and times; only the text changes.
#include <QString>
#include <QStringList>
#include <functional>
#include <span>
#include <vector>

#include "core/ai_processing.h"

namespace glasopis {

// A language subtitles can be translated into: its code (also the suffix of its output kind,
// "subtitles_en"), its Russian name for the menu and the name the request uses.
struct SubtitleLanguage {
  const char* code;
  const char16_t* label;     // "Английский"
  const char16_t* in_words;  // "английский" — "Переведи на английский"
};
std::span<const SubtitleLanguage> subtitle_languages();
const SubtitleLanguage* find_subtitle_language(const QString& code);

struct SubtitleCue {
  int number = 0;
  QString times;  // "00:00:01,000 --> 00:00:02,500"
  QString text;   // the cue's lines joined by line feeds

  bool operator==(const SubtitleCue&) const = default;
};
// The cues of a SubRip text; blocks that are no cue (no number or no times) are skipped.
std::vector<SubtitleCue> parse_subrip(const QString& srt);
QString write_subrip(const std::vector<SubtitleCue>& cues);

inline constexpr int kTranslationBatchCues = 40;
inline constexpr int TRANSLATION_MAX_TOKENS = 4000;

// The request for one batch: instructions, then one line per cue, "N: text" (line breaks inside a
// cue written as " / ").
QString _translation_request(const std::vector<SubtitleCue>& batch, const SubtitleLanguage& language);
// The translated texts of `batch` read from `reply`, in batch order; on a reply that loses,
// merges or adds cues, repeats a number, leaves a cue empty or is not in `language`, nothing, and
// `problem` says why in Russian.
std::optional<QStringList> _read_translation(const QString& reply, const std::vector<SubtitleCue>& batch,
                                             const SubtitleLanguage& language, QString* problem);

// Translates every cue of `srt`, batch by batch. A batch goes to the first candidate of the chain
// that answers; a reply that fails the check is asked for once more and then refused whole:
// AiTextError "Перевод субтитров не принят: реплики 41–80: {why}". Nothing is returned in part.
// `progress`, when given, hears (batches done, batches in all) before each batch.
QString translate_subtitles(const QString& srt, const SubtitleLanguage& language, const AiTextConfig& config,
                            const ChatComplete& chat, const CodexComplete& codex,
                            const std::function<void(int done, int total)>& progress = {});

}  // namespace glasopis

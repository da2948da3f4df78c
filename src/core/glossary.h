#pragma once
// The word list of a data folder as the engines hear it and as it mends their words: the terms
// (a course's names and words), what each engine may be sent of them, the heard forms replaced
// after a transcription, and the corrections worth offering as new terms. Pure functions of their
// arguments; the list itself is kept by the store (store/glossary.h).
#include <QString>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/timed_words.h"

namespace glasopis {

// One term: how it is written, the forms an engine wrote instead (each one word or a few),
// and how often it was corrected or put right since it was added.
struct GlossaryTerm {
  QString term;
  QStringList heard_as;
  int corrections = 0;

  bool operator==(const GlossaryTerm&) const = default;
};

// The terms most corrected first, then alphabetically whatever the case (the same on every machine).
std::vector<GlossaryTerm> terms_by_use(std::vector<GlossaryTerm> terms);

// What one engine's vocabulary field takes, from its documentation. A zero means no such limit.
struct VocabularyLimits {
  int max_terms = 0;
  // Code points of one term; a longer term is left out.
  int max_term_chars = 0;
  // Words of one term; a term of more words is left out.
  int max_term_words = 0;
  // UTF-8 bytes of all terms together. Services count tokens, and a token is never less than a
  // byte, so this keeps within a token limit without the service's tokenizer.
  int max_total_bytes = 0;
  // Terms with this character cannot be sent (a field that separates terms with it).
  QChar forbidden = QChar();
};

// The terms (already ordered) that fit `limits`, in order: a term that does not fit is skipped
// and the next ones still tried, so a long phrase does not keep out the short names after it.
QStringList vocabulary_within(const std::vector<GlossaryTerm>& terms, const VocabularyLimits& limits);

// The prompt Whisper is given: the terms that fit `max_bytes` of UTF-8, as a sentence
// ("Коши, дифференциал, Лейбниц."). Empty without terms. Whisper takes a prompt as earlier speech
// of the recording, so a plain list steers its spelling without being mistaken for an order.
QString whisper_prompt(const std::vector<GlossaryTerm>& terms, int max_bytes);
// The same sentence of `terms` (in order) that `count_tokens` says stays within `max_tokens`:
// for a model whose own tokenizer is at hand, which fits more than the byte count.
QString whisper_prompt_within_tokens(const QStringList& terms, const std::function<int(const QString&)>& count_tokens,
                                     int max_tokens);

// The forms of a "was heard as" field: separated by commas, trimmed, empty ones dropped.
QStringList parse_heard_forms(const QString& text);
QString heard_forms_text(const QStringList& forms);

// `words` (word records) with every run of words that spells a heard form of a term replaced by
// the term: whole words only, in any case; the punctuation around the run stays and a capital
// first letter of the run stays a capital. A word in another form than the heard one ("кашей"
// for the heard "каши") is left alone: the list knows which endings it was told of, nothing more.
// `counts` (when given) gets how many times each term was put in, by term.
struct GlossaryApplied {
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  int replaced = 0;
  std::vector<std::pair<QString, int>> counts;
};
GlossaryApplied apply_glossary(const nlohmann::ordered_json& words, const std::vector<GlossaryTerm>& terms);

// The job's message about it: "Исправлено по словарю: 3."; empty for none.
QString glossary_message(int replaced);

// A word written as an ordinary dictionary word is: one word of lower-case Cyrillic letters
// (a hyphen inside allowed). A name, a term with a capital, a Latin word, digits or a phrase are
// not, and so are worth keeping in the list.
bool is_ordinary_word(const QString& text);

// One correction the user made: the words as they were (the heard form) and as they are now.
struct CorrectedForm {
  QString heard;
  QString written;

  bool operator==(const CorrectedForm&) const = default;
};
// The corrections `splices` make to `words` (the list before them): for each splice that
// replaced words by other words, the bare words before and after, each joined by spaces. A
// splice that only removes or only inserts, or changes nothing but punctuation, gives none; the
// same correction made in two places is there twice.
std::vector<CorrectedForm> corrected_forms(const nlohmann::ordered_json& words, const std::vector<WordSplice>& splices);
// The same while making the splices in `words` itself (apply_word_splices without a copy of a
// lecture's list); std::out_of_range as there.
std::vector<CorrectedForm> apply_word_splices_noting_forms(nlohmann::ordered_json& words,
                                                           const std::vector<WordSplice>& splices);

}  // namespace glasopis

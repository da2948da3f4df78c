#include "engines/vocabulary.h"

#include "core/text.h"

namespace glasopis {

using Json = nlohmann::ordered_json;

namespace {

// Whisper reads at most 224 prompt tokens (OpenAI's audio API reference for `prompt`: only the
// last 224 count, so the start is what a longer prompt loses). The service's tokenizer is not at
// hand; a token is never less than one byte of UTF-8, so 224 bytes always fit.
constexpr int kWhisperPromptBytes = 224;

QStringList _heard_forms(const std::vector<GlossaryTerm>& terms, const QString& term) {
  for (const GlossaryTerm& entry : terms) {
    if (trim_unicode(entry.term) == term) return entry.heard_as;
  }
  return {};
}

}  // namespace

std::vector<std::pair<QString, QString>> deepgram_vocabulary(const std::vector<GlossaryTerm>& terms,
                                                             const QString& model) {
  std::vector<std::pair<QString, QString>> query;
  if (trim_unicode(model).startsWith(QLatin1String("nova-3"), Qt::CaseInsensitive)) {
    // developers.deepgram.com/docs/keyterm: up to 100 key terms, 500 tokens across all of them
    // in one request (more is refused with 400 "Keyterm limit exceeded").
    for (const QString& term : vocabulary_within(terms, {.max_terms = 100, .max_total_bytes = 500}))
      query.emplace_back(QStringLiteral("keyterm"), term);
    return query;
  }
  // Keywords (Nova-2 and older): single words without spaces or punctuation. The documentation
  // advises a short list of uncommon words; it is held to 100 like the key terms.
  for (const QString& term : vocabulary_within(terms, {.max_terms = 100, .max_term_words = 1})) {
    bool plain = true;
    for (const QChar c : term) plain = plain && (c.isLetterOrNumber() || c == QLatin1Char('-'));
    if (plain) query.emplace_back(QStringLiteral("keywords"), term);
  }
  return query;
}

Json assemblyai_keyterms(const std::vector<GlossaryTerm>& terms) {
  // assemblyai.com/docs, keyterms prompting: up to 1,000 words or phrases, at most 6 words each.
  Json list = Json::array();
  for (const QString& term : vocabulary_within(terms, {.max_terms = 1000, .max_term_words = 6}))
    list.push_back(to_utf8(term));
  return list;
}

Json speechmatics_additional_vocab(const std::vector<GlossaryTerm>& terms) {
  // docs.speechmatics.com, custom dictionary: no more than 1,000 words or phrases per job for best
  // results (the service refuses over 20,000); `sounds_like` in the language's own script.
  Json vocab = Json::array();
  for (const QString& term : vocabulary_within(terms, {.max_terms = 1000})) {
    Json item = {{"content", to_utf8(term)}};
    const QStringList heard = _heard_forms(terms, term);
    if (!heard.isEmpty()) {
      Json sounds = Json::array();
      for (const QString& form : heard) sounds.push_back(to_utf8(form));
      item["sounds_like"] = std::move(sounds);
    }
    vocab.push_back(std::move(item));
  }
  return vocab;
}

Json gladia_custom_vocabulary(const std::vector<GlossaryTerm>& terms) {
  // docs.gladia.io, custom vocabulary: items of `value` with optional `pronunciations`; the
  // documentation names no count limit since early 2025, so the list is held to the 1,000 the
  // other services take.
  Json vocabulary = Json::array();
  for (const QString& term : vocabulary_within(terms, {.max_terms = 1000})) {
    Json item = {{"value", to_utf8(term)}};
    const QStringList heard = _heard_forms(terms, term);
    if (!heard.isEmpty()) {
      Json pronunciations = Json::array();
      for (const QString& form : heard) pronunciations.push_back(to_utf8(form));
      item["pronunciations"] = std::move(pronunciations);
    }
    vocabulary.push_back(std::move(item));
  }
  if (vocabulary.empty()) return nullptr;
  return Json{{"vocabulary", std::move(vocabulary)}};
}

QStringList elevenlabs_keyterms(const std::vector<GlossaryTerm>& terms, const QString& model) {
  // elevenlabs.io/docs, keyterm prompting: Scribe v2 only; in a batch request up to 1,000 key
  // terms of at most 50 characters each.
  if (!trim_unicode(model).startsWith(QLatin1String("scribe_v2"), Qt::CaseInsensitive)) return {};
  return vocabulary_within(terms, {.max_terms = 1000, .max_term_chars = 50});
}

QString sonix_keywords(const std::vector<GlossaryTerm>& terms) {
  // sonix.ai/docs/api, new media: `keywords`, a comma-separated list of words or phrases given to
  // the engine as hints (it replaces the account's own keywords). No limit is documented; the
  // list is held to 100 terms, and a term with a comma cannot be sent.
  return vocabulary_within(terms, {.max_terms = 100, .forbidden = QLatin1Char(',')}).join(QStringLiteral(", "));
}

QString whisper_vocabulary_prompt(const std::vector<GlossaryTerm>& terms) {
  return whisper_prompt(terms, kWhisperPromptBytes);
}

}  // namespace glasopis

#pragma once
// The word list as each engine's own vocabulary field takes it, within the limits the service
// documents (checked against its documentation; the figures are at each function). Terms come
// most used first, so what a limit leaves out is what was corrected least.
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/glossary.h"

namespace glasopis {

// Deepgram: Nova-3 models take each term as a `keyterm` query parameter; older models take
// single words as `keywords`. Query parameters in the order to send.
std::vector<std::pair<QString, QString>> deepgram_vocabulary(const std::vector<GlossaryTerm>& terms,
                                                             const QString& model);
// AssemblyAI: `keyterms_prompt`, a list of words or phrases. Empty list: nothing to send.
nlohmann::ordered_json assemblyai_keyterms(const std::vector<GlossaryTerm>& terms);
// Speechmatics: `additional_vocab` of the transcription config, each term with its heard forms as
// `sounds_like`.
nlohmann::ordered_json speechmatics_additional_vocab(const std::vector<GlossaryTerm>& terms);
// Gladia: the `custom_vocabulary_config` object (with `custom_vocabulary: true` beside it), each
// term with its heard forms as `pronunciations`; null when there is nothing to send.
nlohmann::ordered_json gladia_custom_vocabulary(const std::vector<GlossaryTerm>& terms);
// ElevenLabs: `keyterms` form fields, one per term; only Scribe v2 takes them (empty otherwise).
QStringList elevenlabs_keyterms(const std::vector<GlossaryTerm>& terms, const QString& model);
// Sonix: the `keywords` form field, terms separated by commas; empty when there is none.
QString sonix_keywords(const std::vector<GlossaryTerm>& terms);
// The OpenAI audio API's `prompt` (OpenAI, Groq, Whisper servers): the terms as one sentence
// within Whisper's 224 prompt tokens. (whisper.cpp counts its own: see whisper_inprocess.cpp.)
QString whisper_vocabulary_prompt(const std::vector<GlossaryTerm>& terms);

}  // namespace glasopis

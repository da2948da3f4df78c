#pragma once
// Transcription through OpenAI's audio transcription API, which Groq, OpenAI and self-hosted
// Whisper servers (whisper.cpp's whisper-server, faster-whisper servers, vLLM) all speak:
// POST {base}/audio/transcriptions with the MP3 as multipart/form-data, a verbose_json answer
// with segments and word timings. Recordings too big for one request go in pieces cut at pauses.
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/ai_processing.h"
#include "core/http.h"
#include "core/transcription.h"
#include "engines/engine.h"

namespace glasopis {

// Where and how one provider's requests go.
struct WhisperApiEndpoint {
  QString service;   // the name messages give it: "Groq Whisper"
  QString base_url;  // the API root with its version ("https://api.openai.com/v1"), no trailing "/"
  QString api_key;   // empty: no Authorization header
  QString model;
  std::optional<QString> language;  // sent only when the user fixed one
  int wait_timeout_seconds = 900;
  // The word list as Whisper's `prompt` (whisper_vocabulary_prompt); empty: not sent.
  QString prompt;
};

// The endpoint of a provider id (groq_whisper, openai_whisper, whisper_server) from the settings.
// EngineError saying what to enter on the settings page when a key or the address is missing.
WhisperApiEndpoint whisper_api_endpoint(const QString& provider_id, const LocalSettings& settings);

// One answer, or several joined, as the program keeps it.
struct WhisperApiTranscript {
  QString text;
  // {"word", "start", "end", "punctuated_word"}: the bare word and its form in the text.
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();  // {"start", "end", "text"}
  std::optional<QString> language;                                    // a code such as "ru"
  std::optional<double> language_probability;
  std::optional<double> duration;
  // The model gave no word times: each segment's time (or the whole piece's) was shared among its
  // words by their length.
  bool words_spread = false;
};

// Whether `model` gives word times. OpenAI's newer transcription models (gpt-4o-transcribe and
// the like) answer only "json" (the text) or, for the diarizing one, "diarized_json" (segments
// with speakers): no word times.
bool whisper_api_model_gives_word_times(const QString& model);

// Reads a verbose_json answer (or json / diarized_json of a model without word times). Words come
// from the top-level list (OpenAI, Groq) or from the segments' lists, where whisper.cpp's server
// gives tokens that are joined into words; where neither has timed words, each segment's words
// share its time by their length, and a reply of text alone shares [0, `audio_seconds`] (its own
// "duration" when it names one). Every word gets its display form with punctuation from the text.
// HttpBodyError naming `service` when the answer is no transcription.
WhisperApiTranscript parse_whisper_api_reply(const nlohmann::ordered_json& reply, const QString& service,
                                             std::optional<double> audio_seconds = std::nullopt);

// The request for one file's bytes.
HttpRequest whisper_api_request(const WhisperApiEndpoint& endpoint, const QByteArray& audio, const QString& file_name);

// Sends one file. A 429 is tried again after the wait the service asks for (its Retry-After
// header, else the delay its message names), three tries in all. EngineError naming the service,
// with the HTTP status and its reason in Russian words; the key never appears in it.
// `audio_seconds`: the file's length, for a model that gives no times at all.
WhisperApiTranscript transcribe_whisper_api_file(const QString& path, const WhisperApiEndpoint& endpoint,
                                                 HttpClient& http, const Sleeper& sleep,
                                                 const std::function<void(const QString&)>& notice = {},
                                                 std::optional<double> audio_seconds = std::nullopt);

// Transcripts of pieces, each with the time its piece starts at in the recording, joined into
// one: times shifted, texts joined with a space, the language of the first piece that names one.
WhisperApiTranscript join_whisper_api_transcripts(const std::vector<std::pair<double, WhisperApiTranscript>>& pieces);

struct WhisperApiOptions {
  // Groq and OpenAI refuse uploads over 25 MB; servers such as vLLM keep the same limit.
  qint64 max_piece_bytes = 24 * 1000 * 1000;
  int pieces_at_once = 3;
  Sleeper sleep = sleep_seconds;
};

// The engine's whole run: the file in one request when it fits, else in pieces cut at pauses
// (in a folder beside it, removed afterwards), up to `pieces_at_once` requests at a time. A piece
// that fails fails the whole run, with the piece named.
TranscriptionResult transcribe_whisper_api(const QString& audio_path, const WhisperApiEndpoint& endpoint,
                                           EngineTools tools, const EngineProgressCallback& progress,
                                           const CancelFlag& cancel, const WhisperApiOptions& options = {});

}  // namespace glasopis

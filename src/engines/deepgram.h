#pragma once
// Transcription by Deepgram's pre-recorded API: one HTTPS request carrying the whole MP3.
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/ai_processing.h"
#include "core/http.h"
#include "core/transcription.h"

namespace glasopis {

// Deepgram's documented API host; the environment variable DEEPGRAM_API_URL, when set and not
// empty, replaces it (regional or self-hosted endpoints, and loopback servers in tests).
inline constexpr const char* kDeepgramDefaultBaseUrl = "https://api.deepgram.com";
inline constexpr int kDeepgramConnectTimeoutSeconds = 30;
inline constexpr int kDeepgramWaitTimeoutSeconds = 900;

struct DeepgramTranscript {
  QString transcript;
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
};

struct DeepgramLanguage {
  std::optional<QString> language;
  std::optional<double> probability;
};

struct DeepgramFileResult {
  QString transcript;
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  // The parsed answer without what the program does not read (paragraphs, utterances) and
  // without the words, which are in `words`.
  nlohmann::ordered_json response;
};

// Query parameters beyond the program's own: the word list's `keyterm` or `keywords`.
using DeepgramQuery = std::vector<std::pair<QString, QString>>;

// The request address with its query string, for `model`, `vocabulary` after the rest.
QString build_deepgram_url(const QString& model, const DeepgramQuery& vocabulary = {});

// Transcript (trimmed) and word records of the first alternative of the first channel; empty when
// the response has none.
DeepgramTranscript extract_transcript(const nlohmann::ordered_json& response);

// The same, with the words moved out of `response` rather than copied: a long lecture's words are
// the bulk of the answer.
DeepgramTranscript take_transcript(nlohmann::ordered_json& response);

// Detected language and its confidence, from the first channel.
DeepgramLanguage extract_language(const nlohmann::ordered_json& response);

// Sends the file and reads the answer. A 429 goes again after the wait Deepgram asks for
// (Retry-After), three tries in all, `notice` told of each wait. Throws: Error when the file cannot
// be read, HttpTransportError when no answer arrives, HttpStatusError for a status outside 200-299
// (a redirect included) with Deepgram's own explanation (its "err_msg") in the message,
// HttpBodyError when the answer is not JSON or larger than kMaxWholeBodyBytes.
// `on_upload` hears the share of the audio sent so far, in percent, each time it grows.
using UploadPercent = std::function<void(int percent)>;
DeepgramFileResult transcribe_file(const QString& audio_path, const QString& api_key, const QString& model,
                                   HttpClient& http, int wait_timeout_seconds = kDeepgramWaitTimeoutSeconds,
                                   const UploadPercent& on_upload = {}, const Sleeper& sleep = sleep_seconds,
                                   const std::function<void(const QString&)>& notice = {},
                                   const DeepgramQuery& vocabulary = {});

// What the pipeline calls. An absent or empty key is an EngineError and nothing is sent; other
// failures are those of transcribe_file. An empty transcript is returned as it is.
TranscriptionResult transcribe_deepgram(const QString& audio_path, const std::optional<QString>& api_key,
                                        const QString& model, HttpClient& http,
                                        int wait_timeout_seconds = kDeepgramWaitTimeoutSeconds,
                                        const UploadPercent& on_upload = {}, const Sleeper& sleep = sleep_seconds,
                                        const std::function<void(const QString&)>& notice = {},
                                        const DeepgramQuery& vocabulary = {});

}  // namespace glasopis

#pragma once
// What the cloud transcription services share: sending with their key and the rate-limit waits,
// the "upload → create → poll → fetch" round, speaker labels turned into numbers, language codes,
// and the program's word record. Each service's own protocol lives in its own file and uses these.
#include <QString>
#include <QStringList>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/ai_processing.h"
#include "core/cancel.h"
#include "core/glossary.h"
#include "core/http.h"
#include "core/providers.h"
#include "core/service_replies.h"
#include "core/transcription.h"
#include "settings/config.h"

namespace glasopis {

// How often a service is asked about a job, and for how long.
struct CloudTiming {
  double poll_seconds = 3.0;
  // A job the service has not finished by then is given up (and deleted there where it can be).
  double time_limit_seconds = 4 * 3600.0;
  // The waits between polls and before a rate-limited request goes again; empty: real waits that
  // end as soon as the job is stopped.
  Sleeper sleep;
};

// What one run of a cloud engine works with.
struct CloudRun {
  HttpClient& http;
  const CancelFlag& cancel;
  EngineProgressCallback progress;
  CloudTiming timing;
  // The word list, most used first (see TranscriptionEngine::hear_terms).
  std::vector<GlossaryTerm> terms = {};
};

// What a status reply says about the remote job.
struct CloudJobState {
  // unknown: a reply without a status the client knows (or none at all); a few in a row fail the job.
  enum class Kind { waiting, done, failed, unknown };
  Kind kind = Kind::waiting;
  QString status;  // waiting: for the job's message ("в очереди", "распознает"); unknown: the status as sent
  QString reason;  // failed: the service's own explanation, may be empty
};

// A service answered with a status outside 2xx; the message says what it means for the user.
class ServiceStatusError : public EngineError {
 public:
  ServiceStatusError(int status, const QString& message) : EngineError(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Sends `request`; a 429 is tried again after the wait the service asks for (its Retry-After
// header, else the delay its message names), three tries in all, `notice` told of each wait.
// EngineError naming `service` when no answer came or it was too big (the HTTP client's limit), and
// ServiceStatusError when the status is not 2xx, with the HTTP status and its reason in Russian
// words and the service's own explanation; `secret` never appears in it.
HttpResponse send_to_service(HttpClient& http, const HttpRequest& request, const QString& service,
                             const QString& secret, const Sleeper& sleep,
                             const std::function<void(const QString&)>& notice = {});

// The body as JSON (the body dropped as soon as it is read), or EngineError "{service} прислал ответ
// не в формате JSON." for a body that is not JSON or nests absurdly deep. With `streamed`, that
// array's elements go to it as they are read.
nlohmann::ordered_json service_json(HttpResponse response, const QString& service,
                                    const StreamedReply* streamed = nullptr);

// One service as a run talks to it: its root, and the headers that carry its key. Requests go
// only to the root: an address a reply names is never sent the key.
class CloudService {
 public:
  CloudService(QString name, QString root, QString key, HttpHeaders key_headers, const CloudRun& run);

  const QString& name() const { return name_; }
  // The root followed by `path` ("/v2/transcript/" + id): ids from replies are percent-encoded.
  QString url(const QString& path) const;
  static QString path_part(const QString& id);

  // With `streamed`, the elements of that array of the reply go to it as they are read (see
  // StreamedArray) and the array stays empty in the reply given back.
  nlohmann::ordered_json get_json(const QString& path, const StreamedReply* streamed = nullptr);
  nlohmann::ordered_json post_json(const QString& path, const nlohmann::ordered_json& body);
  // `wait_timeout_seconds`: a service that answers only when it has transcribed keeps silent a while.
  nlohmann::ordered_json post_multipart(const QString& path, const std::vector<MultipartField>& fields,
                                        int wait_timeout_seconds = 900, const StreamedReply* streamed = nullptr);
  nlohmann::ordered_json post_bytes(const QString& path, const QByteArray& body, const QString& content_type);

  // Asks `path` every poll interval until `state` says the job is done (the reply is given back)
  // or failed (EngineError with the reason). The job's message shows each new status. Five
  // unknown replies in a row give the job up (deleted on the service like one that timed out).
  nlohmann::ordered_json poll(const QString& path,
                              const std::function<CloudJobState(const nlohmann::ordered_json&)>& state,
                              const StreamedReply* streamed = nullptr);

  // The remote job to delete should the run be stopped or time out before it finishes.
  void delete_when_abandoned(const QString& path) { abandon_path_ = path; }
  // Runs `body`; when it is stopped or times out, deletes the remote job (best effort, its own
  // failure unnoticed) and passes the failure on.
  TranscriptionResult run(const std::function<TranscriptionResult()>& body);

  // The file's bytes as a form field called `field`, sent as MP3.
  static MultipartField audio_field(const QString& field, const QString& audio_path);

  // The job's message: "{service}: {text}".
  void report(const QString& text) const;
  // EngineError "{service}: {text}" with the key masked.
  [[noreturn]] void fail(const QString& text) const;

 private:
  HttpResponse _send(HttpRequest request);
  void _wait(double seconds) const;

  QString name_;
  QString root_;
  QString key_;
  HttpHeaders key_headers_;
  const CloudRun& run_;
  QString abandon_path_;
};

// What a service takes in one request, from its documentation (the card's limits). Each card
// sets its limits a little under what the service documents.
using CloudLimits = ProviderLimits;
inline constexpr qint64 kMegabyte = 1000 * 1000;

// One piece of a recording through one service's client.
using TranscribePiece = std::function<TranscriptionResult(const QString& audio_path)>;

// `transcribe_piece` on the whole recording when it is within `limits`; else the MP3 is cut at
// pauses into pieces that are (in a folder beside it, removed afterwards), each sent in turn, and
// the results joined: times shifted by where the piece starts, speakers of different pieces
// numbered apart (the same voice in two pieces is not known to be one person), texts joined, the
// language of the first piece that names one, and a note that says how many pieces went. A piece
// that fails fails the run, the piece named.
TranscriptionResult transcribe_within_limits(const QString& audio_path, const CloudLimits& limits,
                                             const QString& service, ProcessRunner& runner,
                                             const EngineProgressCallback& progress,
                                             const TranscribePiece& transcribe_piece);

// The API root from `variable` when it is set, else `fallback`; no trailing "/".
QString cloud_api_root(const char* variable, const QString& fallback);
// The key of a provider from its setting (which already falls back to the environment);
// EngineError with the card's hint when it is empty.
QString cloud_api_key(const QString& provider_id, const std::optional<QString>& key);

// Speaker labels ("speaker_0", "A", "S1") as numbers counted from 0 in order of first appearance.
class SpeakerNumbers {
 public:
  // Nothing for an empty label.
  std::optional<int> operator()(const QString& label);

 private:
  QStringList seen_;
};

// The words of a reply, gathered while it is read rather than from the whole reply afterwards.
struct ReplyWords {
  TranscriptionResult result;
  SpeakerNumbers speakers;
  // The first word of the utterance or block being read, for what its end tells about its words.
  size_t unit_start = 0;
};

// Adds what one element of a streamed array says to `into`.
using WordTaker = std::function<void(const nlohmann::ordered_json&, ReplyWords&)>;

// The reply's arrays at the given paths, each element given to its taker as it is read; `into`
// starts again with each reply, so a poll that reads the reply twice keeps one copy.
StreamedReply stream_words(ReplyWords& into, std::vector<std::pair<std::vector<std::string>, WordTaker>> arrays);

// An ISO 639-1 code for a language as services name it: "rus" → "ru", "en_us" → "en",
// "russian" → "ru"; nothing for an empty name, anything unknown as it is, in lower case.
std::optional<QString> iso_language_code(const QString& language);

// The program's word record: "word" (bare), "punctuated_word" (as `display` shows it), "start",
// "end" in seconds, then "confidence" and "speaker" where known.
nlohmann::ordered_json cloud_word(const QString& display, double start, double end, std::optional<double> confidence,
                                  std::optional<int> speaker);
// The word record of one timed item of a reply, its display form, start and end under the keys
// given, times multiplied by `seconds_per_unit`; nothing for an item that lacks them or is all
// punctuation or space.
std::optional<nlohmann::ordered_json> timed_word(const nlohmann::ordered_json& item, const char* text_key,
                                                 const char* start_key, const char* end_key, double seconds_per_unit,
                                                 std::optional<double> confidence, std::optional<int> speaker);
// `display` without the punctuation around it; empty for a token that is all punctuation.
QString bare_word(const QString& display);
// The word records' display forms joined with spaces.
QString text_of_words(const nlohmann::ordered_json& words);

// A number field of `object`, when it is there and finite.
std::optional<double> json_number(const nlohmann::ordered_json& object, const char* key);
// A string field of `object`; empty when missing or not a string.
QString json_string(const nlohmann::ordered_json& object, const char* key);

}  // namespace glasopis

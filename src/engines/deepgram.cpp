#include "engines/deepgram.h"

#include <QStringList>
#include <QUrl>
#include <cmath>
#include <utility>

#include "core/errors.h"
#include "core/service_replies.h"
#include "core/text.h"
#include "engines/engine.h"
#include "engines/provider_entry.h"
#include "engines/vocabulary.h"

namespace glasopis {

namespace {

using nlohmann::ordered_json;

QString _base_url() {
  QString base = qEnvironmentVariable("DEEPGRAM_API_URL");
  if (base.isEmpty()) base = QString::fromLatin1(kDeepgramDefaultBaseUrl);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

// application/x-www-form-urlencoded: unreserved characters stay, a space becomes "+", every other
// byte of the UTF-8 form is percent-encoded.
QString _form_encode(const QString& text) {
  QByteArray encoded = QUrl::toPercentEncoding(text);
  encoded.replace("%20", "+");
  return QString::fromLatin1(encoded);
}

// The text form of a JSON value: a string as it is, anything else as JSON text.
QString _text_of(const ordered_json& value) {
  if (value.is_string()) return from_utf8(value.get<std::string>());
  return from_utf8(value.dump());
}

// `object[key]` when `object` is an object holding a non-null `key`.
const ordered_json* _member(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The first element of `object[key]` when that is a non-empty list.
const ordered_json* _first_of(const ordered_json* object, const char* key) {
  if (object == nullptr) return nullptr;
  const ordered_json* list = _member(*object, key);
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  return &list->front();
}

const ordered_json* _first_channel(const ordered_json& response) {
  return _first_of(_member(response, "results"), "channels");
}

std::optional<double> _number_of(const ordered_json& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    bool ok = false;
    number = trim_unicode(from_utf8(value.get<std::string>())).toDouble(&ok);
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // NaN or infinity would not survive being stored as JSON.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

}  // namespace

QString build_deepgram_url(const QString& model, const DeepgramQuery& vocabulary) {
  const std::pair<const char*, QString> params[] = {
      {"model", model},
      {"detect_language", QStringLiteral("true")},
      {"smart_format", QStringLiteral("true")},
      {"punctuate", QStringLiteral("true")},
      {"diarize", QStringLiteral("true")},
      {"paragraphs", QStringLiteral("true")},
      {"utterances", QStringLiteral("true")},
  };
  QStringList query;
  for (const auto& [name, value] : params) {
    query << _form_encode(QString::fromLatin1(name)) + QLatin1Char('=') + _form_encode(value);
  }
  for (const auto& [name, value] : vocabulary) query << _form_encode(name) + QLatin1Char('=') + _form_encode(value);
  return _base_url() + QStringLiteral("/v1/listen?") + query.join(QLatin1Char('&'));
}

DeepgramTranscript take_transcript(ordered_json& response) {
  DeepgramTranscript result;
  auto* alternative = const_cast<ordered_json*>(_first_of(_first_channel(response), "alternatives"));
  if (alternative == nullptr) return result;
  if (const ordered_json* transcript = _member(*alternative, "transcript")) {
    result.transcript = trim_unicode(_text_of(*transcript));
  }
  if (auto it = alternative->find("words"); it != alternative->end() && it->is_array()) {
    result.words = std::move(*it);
    alternative->erase(it);
  }
  return result;
}

DeepgramTranscript extract_transcript(const ordered_json& response) {
  DeepgramTranscript result;
  const ordered_json* alternative = _first_of(_first_channel(response), "alternatives");
  if (alternative == nullptr) return result;
  if (const ordered_json* transcript = _member(*alternative, "transcript")) {
    result.transcript = trim_unicode(_text_of(*transcript));
  }
  if (const ordered_json* words = _member(*alternative, "words"); words != nullptr && words->is_array()) {
    result.words = *words;
  }
  return result;
}

DeepgramLanguage extract_language(const ordered_json& response) {
  DeepgramLanguage result;
  const ordered_json* channel = _first_channel(response);
  if (channel == nullptr) return result;
  if (const ordered_json* language = _member(*channel, "detected_language")) {
    QString text = _text_of(*language);
    if (!text.isEmpty()) result.language = std::move(text);
  }
  if (const ordered_json* confidence = _member(*channel, "language_confidence")) {
    result.probability = _number_of(*confidence);
  }
  return result;
}

DeepgramFileResult transcribe_file(const QString& audio_path, const QString& api_key, const QString& model,
                                   HttpClient& http, int wait_timeout_seconds, const UploadPercent& on_upload,
                                   const Sleeper& sleep, const std::function<void(const QString&)>& notice,
                                   const DeepgramQuery& vocabulary) {
  HttpRequest request;
  request.method = QStringLiteral("POST");
  request.url = build_deepgram_url(model, vocabulary);
  request.headers = {
      {QStringLiteral("Authorization"), QStringLiteral("Token ") + api_key},
      {QStringLiteral("Content-Type"), QStringLiteral("audio/mpeg")},
  };
  request.body = read_audio_file(audio_path);
  request.connect_timeout_seconds = kDeepgramConnectTimeoutSeconds;
  request.wait_timeout_seconds = wait_timeout_seconds;
  const QString service = QStringLiteral("Deepgram");

  // Streamed only to hear how much of the audio has gone; the answer is kept whole, up to the
  // limit every whole-body answer has.
  QByteArray body;
  HttpResponse response;
  for (int attempt = 1;; ++attempt) {
    body.clear();
    int last_percent = -1;
    response = http.send_streaming(
        request,
        [&body](const char* data, qsizetype size) {
          if (body.size() + size > kMaxWholeBodyBytes) {
            throw HttpBodyError(
                QStringLiteral("Ответ Deepgram больше %1 МБ; приём прерван.").arg(kMaxWholeBodyBytes / (1024 * 1024)));
          }
          body.append(data, size);
        },
        [&](const HttpProgress& progress) {
          if (on_upload && progress.upload_total > 0) {
            const int percent = static_cast<int>(progress.uploaded * 100 / progress.upload_total);
            if (percent != last_percent) {
              last_percent = percent;
              on_upload(percent);
            }
          }
          return true;
        });
    if (response.status != 429 || attempt >= kServiceAttempts) break;
    // Deepgram limits how many requests run at once: a 429 passes as soon as one of them ends.
    const double wait = rate_limit_wait(response);
    if (wait > kLongestRateLimitWait) {
      throw HttpStatusError(
          response.status, response.reason, response.body,
          QStringLiteral("Deepgram: превышен лимит запросов, сервис просит подождать %1 с. Попробуйте позже.")
              .arg(std::ceil(wait)));
    }
    if (notice)
      notice(QStringLiteral("Deepgram: превышен лимит запросов, жду %1 с и пробую снова.").arg(std::ceil(wait)));
    sleep(wait);
  }
  if (!response.is_success()) {
    throw HttpStatusError(response.status, response.reason, response.body,
                          service_status_message(response, service, api_key));
  }
  DeepgramFileResult result;
  // Paragraphs and utterances repeat every word; the program reads neither, so they are dropped
  // while the answer is read, and the text goes as soon as it is parsed.
  result.response = parse_reply_json(body, {"paragraphs", "utterances"});
  body = QByteArray();
  if (result.response.is_discarded()) {
    throw HttpBodyError(
        QStringLiteral("Ответ %1 не является JSON: ответ не читается или вложен слишком глубоко.").arg(service));
  }
  DeepgramTranscript transcript = take_transcript(result.response);
  result.transcript = std::move(transcript.transcript);
  result.words = std::move(transcript.words);
  return result;
}

TranscriptionResult transcribe_deepgram(const QString& audio_path, const std::optional<QString>& api_key,
                                        const QString& model, HttpClient& http, int wait_timeout_seconds,
                                        const UploadPercent& on_upload, const Sleeper& sleep,
                                        const std::function<void(const QString&)>& notice,
                                        const DeepgramQuery& vocabulary) {
  if (!api_key || api_key->isEmpty()) {
    throw EngineError(QStringLiteral("Deepgram API ключ не сохранен в настройках локального приложения."));
  }
  DeepgramFileResult file =
      transcribe_file(audio_path, *api_key, model, http, wait_timeout_seconds, on_upload, sleep, notice, vocabulary);
  const DeepgramLanguage language = extract_language(file.response);
  TranscriptionResult result;
  result.transcript = std::move(file.transcript);
  result.words = std::move(file.words);
  result.language = language.language;
  result.language_probability = language.probability;
  // Deepgram names the length of the audio it heard (metadata.duration).
  if (const ordered_json* metadata = _member(file.response, "metadata")) {
    if (const ordered_json* duration = _member(*metadata, "duration")) result.audio_seconds = _number_of(*duration);
  }
  return result;
}

namespace {

class DeepgramEngine : public TranscriptionEngine {
 public:
  explicit DeepgramEngine(EngineTools tools) : tools_(tools) {}

  void hear_terms(std::vector<GlossaryTerm> terms) override { terms_ = std::move(terms); }

  QString starting_message(const LocalSettings&) const override {
    return QStringLiteral("Отправляю аудио в Deepgram. Обычно это быстрее локального Whisper.");
  }

  TranscriptionResult transcribe(const QString& audio_path, const LocalSettings& settings,
                                 const EngineProgressCallback& progress, const CancelFlag& cancel) override {
    try {
      return transcribe_deepgram(
          audio_path, settings.deepgram_api_key, settings.deepgram_model, tools_.http, kDeepgramWaitTimeoutSeconds,
          [&progress](int percent) {
            if (!progress) return;
            EngineProgress p;
            p.stage = EngineProgress::Stage::Uploading;
            p.service = QStringLiteral("Deepgram");
            p.percent = percent;
            progress(p);
          },
          [&cancel](double seconds) { sleep_unless_cancelled(seconds, &cancel); },
          [&progress](const QString& notice) {
            if (!progress) return;
            EngineProgress p;
            p.message = notice;
            progress(p);
          },
          deepgram_vocabulary(terms_, settings.deepgram_model));
    } catch (const HttpStatusError& e) {
      // The job names the service's own explanation, as every cloud engine's failure does.
      throw EngineError(e.message());
    } catch (const HttpBodyError& e) {
      throw EngineError(e.message().startsWith(QLatin1String("Ответ Deepgram"))
                            ? e.message()
                            : QStringLiteral("Deepgram: ") + e.message());
    }
  }

 private:
  EngineTools tools_;
  std::vector<GlossaryTerm> terms_;
};

}  // namespace

ProviderEntry deepgram_provider() {
  ProviderInfo info{
      .id = QStringLiteral("deepgram"),
      .name = QStringLiteral("Deepgram"),
      .state = QStringLiteral("активен"),
      .active = true,
      .description = QStringLiteral("Быстрая облачная транскрибация. Аудио уходит напрямую в Deepgram."),
      .settings = {QStringLiteral("deepgramApiKey"), QStringLiteral("deepgramModel")},
      .remote = true,
      .chosen_note = QStringLiteral("Это быстрый вариант через API."),
      // The card may be chosen before a key is saved (the job then says what is missing); a
      // retry asks for the key first.
      .retry_required = {QStringLiteral("deepgramApiKey")},
      .retry_hint = QStringLiteral("Сначала сохраните ключ Deepgram API в настройках."),
      // The request asks for diarize=true.
      .separates_speakers = true,
  };
  return {std::move(info), [](EngineTools tools) { return std::make_unique<DeepgramEngine>(tools); }};
}

}  // namespace glasopis

#include "service/sync.h"

#include "core/errors.h"
#include "core/text.h"

namespace glasopis {

using json = nlohmann::ordered_json;

namespace {

json _text_or_null(const std::optional<QString>& value) { return value ? json(to_utf8(*value)) : json(nullptr); }
json _number_or_null(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

json _sync_body(const LocalJob& job, const std::optional<json>& words) {
  json body = json::object();
  body["original_filename"] = to_utf8(job.original_filename);
  body["provider"] = to_utf8(job.provider);
  body["transcript"] = to_utf8(job.transcript);
  body["summary"] = to_utf8(job.summary);
  body["notes"] = to_utf8(job.notes);
  body["timestamps"] = to_utf8(job.timestamps);
  body["speakers"] = to_utf8(job.speakers);
  body["checklist"] = to_utf8(job.checklist);
  body["faq"] = to_utf8(job.faq);
  body["subtitles"] = to_utf8(job.subtitles);
  body["guide"] = to_utf8(job.guide);
  body["post"] = to_utf8(job.post);
  body["words"] = words && words->is_array() ? *words : json::array();
  body["language"] = _text_or_null(job.language);
  body["language_probability"] = _number_or_null(job.language_probability);
  body["transcription_seconds"] = _number_or_null(job.transcription_seconds);
  body["processing_seconds"] = _number_or_null(job.processing_seconds);
  return body;
}

json sync_job_to_server(const LocalJob& job, const LocalSettings& settings, const std::optional<json>& words,
                        HttpClient& http) {
  if (!settings.sync_token || settings.sync_token->isEmpty()) {
    throw SyncError(QStringLiteral("Sync token is not configured."));
  }
  HttpRequest request;
  request.method = QStringLiteral("POST");
  request.url = settings.sync_url + QStringLiteral("/api/local-sync/jobs");
  request.headers = {{QStringLiteral("X-Local-Sync-Token"), *settings.sync_token},
                     {QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
  const std::string body = _sync_body(job, words).dump(-1, ' ', false, json::error_handler_t::replace);
  request.body = QByteArray(body.data(), static_cast<qsizetype>(body.size()));
  request.connect_timeout_seconds = kSyncTimeoutSeconds;
  request.wait_timeout_seconds = kSyncTimeoutSeconds;
  const HttpResponse response = http.send(request);
  if (response.status >= 400) {
    throw SyncError(QStringLiteral("Веб-сервер вернул ошибку синхронизации %1.").arg(response.status));
  }
  return parse_json_reply(response, QStringLiteral("Ответ веб-сервера"));
}

}  // namespace glasopis

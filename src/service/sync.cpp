#include "service/sync.h"

#include <string_view>

#include "core/errors.h"
#include "core/text.h"

namespace glasopis {

using json = nlohmann::ordered_json;

json _sync_body(const LocalJob& job, const std::optional<json>& words) {
  // The companion server reads these keys, each the stored field of that name, except "words":
  // the list the transcription step made, not the stored one. The list is the server's, not the
  // output kinds': a kind added here later is not sent until the server reads it.
  static constexpr const char* kKeys[] = {"original_filename",
                                          "provider",
                                          "transcript",
                                          "summary",
                                          "notes",
                                          "timestamps",
                                          "speakers",
                                          "checklist",
                                          "faq",
                                          "subtitles",
                                          "guide",
                                          "post",
                                          "words",
                                          "language",
                                          "language_probability",
                                          "transcription_seconds",
                                          "processing_seconds"};
  const json record = job_record_json(job);
  json body = json::object();
  for (const char* key : kKeys) {
    if (std::string_view(key) == "words")
      body[key] = words && words->is_array() ? *words : json::array();
    else
      body[key] = record.at(key);
  }
  return body;
}

json sync_job_to_server(const LocalJob& job, const LocalSettings& settings, const std::optional<json>& words,
                        HttpClient& http) {
  if (!settings.sync_token || settings.sync_token->isEmpty()) {
    throw SyncError(QStringLiteral("Токен синхронизации не задан: укажите его в настройках."));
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

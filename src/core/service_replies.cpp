#include "core/service_replies.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/ai_processing.h"
#include "core/text.h"

namespace glasopis {

namespace {

using Json = nlohmann::ordered_json;

constexpr qsizetype kDetailChars = 300;

QString _string_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return trim_unicode(from_utf8(it->get_ref<const std::string&>()));
}

// The service's explanation of a failure, from the shapes the services document.
QString _failure_detail(const HttpResponse& response, const Json& parsed) {
  if (parsed.is_object() && !parsed.contains("error")) {
    // ElevenLabs: {"detail": "..."} or {"detail": {"status": ..., "message": "..."}}.
    if (const auto detail = parsed.find("detail"); detail != parsed.end()) {
      const QString text = detail->is_string() ? trim_unicode(from_utf8(detail->get<std::string>()))
                                               : _string_member(*detail, "message");
      if (!text.isEmpty()) return cp_left(text, kDetailChars);
    }
    // Deepgram (developers.deepgram.com/docs/errors): {"err_code", "err_msg", "request_id"}, or
    // {"category", "message", "details", "request_id"}.
    if (const QString text = _string_member(parsed, "err_msg"); !text.isEmpty()) return cp_left(text, kDetailChars);
    if (const QString text = _string_member(parsed, "message"); !text.isEmpty()) {
      const QString details = _string_member(parsed, "details");
      return cp_left(details.isEmpty() ? text : text + QStringLiteral(" (") + details + u')', kDetailChars);
    }
  }
  return _safe_error_detail(response);
}

}  // namespace

QString service_status_message(const HttpResponse& response, const QString& service, const QString& secret) {
  QString message;
  try {
    raise_for_status(response, service);
  } catch (const HttpStatusError& e) {
    message = e.message();
  }
  switch (response.status) {
    case 401:
    case 403:
      return message + QStringLiteral(". Проверьте ключ в настройках.");
    case 404:
      return message + QStringLiteral(". Проверьте адрес сервиса и название модели.");
    case 413:
      return message + QStringLiteral(". Файл больше, чем принимает сервис.");
    case 429:
      return message + QStringLiteral(". Превышен лимит запросов, попробуйте позже.");
    default:
      break;
  }
  // The server's own explanation, when it gave one as JSON; an HTML error page says nothing useful.
  const Json parsed = parse_reply_json(response.body);
  if (parsed.is_discarded()) return message + u'.';
  return message + QStringLiteral(": ") + _without_secret(_failure_detail(response, parsed), secret);
}

double rate_limit_wait(const HttpResponse& response) {
  if (const std::optional<QString> header = response.header(u"retry-after")) {
    bool ok = false;
    const double seconds = header->trimmed().toDouble(&ok);
    if (ok && std::isfinite(seconds)) return std::max(0.0, seconds);
  }
  return _rate_limit_retry_delay(_safe_error_detail(response));
}

Json parse_reply_json(const QByteArray& body, std::initializer_list<std::string_view> skip) {
  bool too_deep = false;
  const Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth > kMaxReplyDepth) {
      too_deep = true;
      // Nothing deeper is kept; the reply is refused once it has been read through.
      return false;
    }
    if (event == Json::parse_event_t::key && skip.size() > 0 && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      for (const std::string_view name : skip) {
        if (key == name) return false;
      }
    }
    return true;
  };
  Json parsed = Json::parse(body.begin(), body.end(), keep, false);
  if (too_deep) return Json(Json::value_t::discarded);
  return parsed;
}

}  // namespace glasopis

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

namespace {

// Builds the reply as nlohmann's own DOM parser would, with three differences: members named in
// `skip` and everything in them are never stored, the elements of streamed arrays go to their
// readers instead, and a reply nested deeper than kMaxReplyDepth stops the reading at once. (The
// library's callback parser would do the first two, but it searches a container's elements each
// time one of them ends, which makes a 300,000-word array take minutes.)
class ReplyBuilder {
 public:
  ReplyBuilder(std::initializer_list<std::string_view> skip, const StreamedReply* streamed)
      : skip_(skip), streamed_(streamed) {}

  Json take_root() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }

  bool null() { return _value(Json(nullptr)); }
  bool boolean(bool value) { return _value(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return _value(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return _value(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return _value(Json(value)); }
  bool string(Json::string_t& value) { return _value(Json(std::move(value))); }
  // JSON text has no binary values; the interface asks for the call all the same.
  bool binary(Json::binary_t&) { return _value(Json()); }
  bool start_object(std::size_t) { return _open(false); }
  bool start_array(std::size_t) { return _open(true); }
  bool end_object() { return _close(); }
  bool end_array() { return _close(); }
  bool key(Json::string_t& name) {
    if (dropped_ > 0) return true;
    Frame& frame = frames_.back();
    frame.key = std::move(name);
    frame.skip_key = std::find(skip_.begin(), skip_.end(), frame.key) != skip_.end();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    Json value;
    std::string key;                          // objects: the member being read
    bool skip_key = false;                    // ... and whether it is left out
    std::string member;                       // the member holding this container ("" for an array's element)
    const StreamedArray* streamed = nullptr;  // arrays: the reader of their elements
  };

  // Whether a value arriving now is stored, and where its frame would sit.
  bool _dropping_next() const {
    return dropped_ > 0 || (!frames_.empty() && !frames_.back().value.is_array() && frames_.back().skip_key);
  }

  bool _open(bool array) {
    if (frames_.size() + static_cast<size_t>(dropped_) >= static_cast<size_t>(kMaxReplyDepth)) {
      too_deep_ = true;
      return false;
    }
    if (_dropping_next()) {
      ++dropped_;
      return true;
    }
    Frame frame;
    frame.value = array ? Json::array() : Json::object();
    if (!frames_.empty() && !frames_.back().value.is_array()) frame.member = frames_.back().key;
    if (array && streamed_ && !frame.member.empty()) frame.streamed = _streamed_at(frame.member);
    frames_.push_back(std::move(frame));
    return true;
  }

  bool _close() {
    if (dropped_ > 0) {
      --dropped_;
      return true;
    }
    Json value = std::move(frames_.back().value);
    frames_.pop_back();
    return _store(std::move(value));
  }

  bool _value(Json&& value) {
    if (_dropping_next()) return true;
    return _store(std::move(value));
  }

  bool _store(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& parent = frames_.back();
    if (parent.value.is_array()) {
      if (parent.streamed)
        parent.streamed->take(std::move(value));
      else
        parent.value.push_back(std::move(value));
    } else {
      parent.value[parent.key] = std::move(value);
    }
    return true;
  }

  // The streamed array a new array held by `member` is, given the members of the frames around it.
  const StreamedArray* _streamed_at(const std::string& member) const {
    for (const StreamedArray& array : streamed_->arrays) {
      if (array.path.empty() || array.path.back() != member) continue;
      size_t matched = 0;
      bool same = true;
      for (const Frame& frame : frames_) {
        if (frame.member.empty()) continue;
        if (matched + 1 >= array.path.size() || frame.member != array.path[matched]) {
          same = false;
          break;
        }
        ++matched;
      }
      if (same && matched + 1 == array.path.size()) return &array;
    }
    return nullptr;
  }

  std::vector<std::string_view> skip_;
  const StreamedReply* streamed_;
  std::vector<Frame> frames_;
  int dropped_ = 0;  // levels open inside a member left out
  bool too_deep_ = false;
  Json root_;
};

Json _parse_reply(const QByteArray& body, std::initializer_list<std::string_view> skip, const StreamedReply* streamed) {
  if (streamed && streamed->restart) streamed->restart();
  ReplyBuilder builder(skip, streamed);
  const bool read = Json::sax_parse(body.begin(), body.end(), &builder);
  if (!read || builder.too_deep()) return Json(Json::value_t::discarded);
  return builder.take_root();
}

}  // namespace

Json parse_reply_json(const QByteArray& body, std::initializer_list<std::string_view> skip) {
  return _parse_reply(body, skip, nullptr);
}

Json parse_reply_json(const QByteArray& body, const StreamedReply& streamed,
                      std::initializer_list<std::string_view> skip) {
  return _parse_reply(body, skip, &streamed);
}

}  // namespace glasopis

#pragma once
// The HTTP exchange as the program's network code sees it (Deepgram, AI chat endpoints, web sync,
// model downloads). Core code talks to the abstract HttpClient; the libcurl implementation lives in
// the platform layer, and tests point the code at loopback servers.
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace glasopis {

// Header name and value pairs, in the order they are sent or were received.
using HttpHeaders = std::vector<std::pair<QString, QString>>;

// Value of the first header called `name` (names compare without regard to case).
std::optional<QString> find_header(const HttpHeaders& headers, QStringView name);

struct HttpRequest {
  QString method = QStringLiteral("GET");
  QString url;
  HttpHeaders headers;
  QByteArray body;
  // Time allowed for name resolution, the TCP connection and the TLS handshake.
  int connect_timeout_seconds = 30;
  // Longest stretch with no data moving in either direction (sending, or waiting for the answer),
  // counted once the connection is up; 0 means no limit. Not a limit on the whole exchange: a long
  // upload or download that keeps moving never hits it.
  int wait_timeout_seconds = 900;
  // When given and set (from another thread), the exchange is abandoned within about a second,
  // whatever it is doing, and the call throws CancelledError (core/cancel.h).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  // From the status line; the standard phrase for the code when the server sent none (HTTP/2).
  QString reason;
  HttpHeaders headers;
  QByteArray body;

  bool is_success() const { return status >= 200 && status <= 299; }
  std::optional<QString> header(QStringView name) const { return find_header(headers, name); }
};

// No response arrived: the request could not be formed, the name did not resolve, the connection
// or the TLS handshake failed, a time-out expired, the connection broke, or the caller aborted.
// The message says which in Russian, followed by the HTTP library's own description where it has
// one; it never contains header values.
class HttpTransportError : public Error {
 public:
  enum class Kind { request, resolve, connect, tls, timeout, connection_lost, aborted, other };
  HttpTransportError(Kind kind, const QString& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A response arrived with a status outside 200-299 (redirects included: they are never followed).
class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, QString reason, QByteArray body, const QString& message)
      : Error(message), status_(status), reason_(std::move(reason)), body_(std::move(body)) {}
  int status() const { return status_; }
  const QString& reason() const { return reason_; }
  // Kept for callers that want the server's own explanation; not part of the message.
  const QByteArray& body() const { return body_; }

 private:
  int status_;
  QString reason_;
  QByteArray body_;
};

// A successful response whose body is not the JSON the caller expects.
class HttpBodyError : public Error {
 public:
  using Error::Error;
};

// One field of a multipart/form-data body: a plain value, or a file when `filename` is set.
struct MultipartField {
  QString name;
  QByteArray value;
  QString filename;
  QString content_type;  // for a file; "application/octet-stream" when empty
};

// Makes `request` carry `fields` as multipart/form-data (RFC 7578): sets the body and the
// Content-Type header with a boundary that occurs in no value.
void set_multipart_body(HttpRequest& request, const std::vector<MultipartField>& fields);

// Throws HttpStatusError "{service} ответил ошибкой HTTP {status} {reason}" unless the status is 2xx.
void raise_for_status(const HttpResponse& response, const QString& service);

// The body parsed as JSON with its key order kept; HttpBodyError with the parser's description
// when it is not JSON.
nlohmann::ordered_json parse_json_body(const HttpResponse& response, const QString& service);
// The same, where the message names the reply itself ("Ответ веб-сервера") rather than the service.
nlohmann::ordered_json parse_json_reply(const HttpResponse& response, const QString& reply_name);

// The standard reason phrase of a status code ("Not Found"), empty for codes without one.
QString standard_reason_phrase(int status);

// How far a streamed exchange has got, in bytes; a total is -1 while it is unknown.
struct HttpProgress {
  qint64 downloaded = 0;
  qint64 download_total = -1;
  qint64 uploaded = 0;
  qint64 upload_total = -1;
};

// Receives the pieces of a 2xx body in order as they arrive. An exception thrown here aborts the
// exchange and reaches the caller of send_streaming unchanged (a full disk, say).
using HttpBodySink = std::function<void(const char* data, qsizetype size)>;
// Called now and then while the exchange runs; returning false aborts it
// (HttpTransportError of kind `aborted`).
using HttpProgressCallback = std::function<bool(const HttpProgress&)>;

// The most a whole-body response may hold, counted after content decoding: a small compressed
// reply must not grow into gigabytes in memory. A three-hour lecture's transcript with every word
// timed is a few megabytes; a reply many times that is broken or hostile and is refused while it
// is read, before it takes the memory.
inline constexpr qint64 kMaxWholeBodyBytes = 64LL * 1024 * 1024;

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request and returns the response whatever its status, with the whole body.
  // Throws HttpTransportError when no response arrived, HttpBodyError when the decoded body
  // grows past kMaxWholeBodyBytes.
  virtual HttpResponse send(const HttpRequest& request) = 0;

  // For bodies too big to hold in memory (model downloads, with a Range header to resume): the body
  // of a 2xx response goes piece by piece to `sink` and the returned response has an empty body;
  // any other status keeps its body in the response (the first MiB of it), and `sink` sees nothing.
  // The body is passed on exactly as sent: no content decoding is asked for.
  // This fallback sends with send() and hands the whole body over at once.
  virtual HttpResponse send_streaming(const HttpRequest& request, const HttpBodySink& sink,
                                      const HttpProgressCallback& progress = {});
};

}  // namespace glasopis

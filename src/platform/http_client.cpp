#include "platform/http_client.h"

#include <curl/curl.h>

#include <QStringList>
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#ifndef Q_OS_WIN
#include <csignal>
#endif

#include "core/cancel.h"

namespace glasopis {

namespace {

using Kind = HttpTransportError::Kind;

// A non-2xx body during a streamed download is only an explanation; it never needs to be large.
constexpr qsizetype kStreamingErrorBodyLimit = 1024 * 1024;

void _global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      throw HttpTransportError(
          Kind::other,
          QStringLiteral("Не удалось запустить сетевую библиотеку: %1").arg(QString::fromUtf8(curl_easy_strerror(rc))));
    }
#ifndef Q_OS_WIN
    // Handles run with CURLOPT_NOSIGNAL (libcurl's own SIGPIPE juggling is not thread-safe), so a
    // peer that closes mid-write must not kill the process: writing to a closed socket should fail
    // with an error like on every other platform.
    std::signal(SIGPIPE, SIG_IGN);
#endif
  });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

// State of one exchange, shared with libcurl's callbacks.
struct Exchange {
  CURL* handle = nullptr;
  HttpResponse response;
  const HttpBodySink* sink = nullptr;
  const HttpProgressCallback* progress = nullptr;
  std::exception_ptr failure;  // thrown inside a callback, rethrown once libcurl has returned
  bool aborted_by_caller = false;
  // The per-wait clock: when bytes last moved in either direction.
  std::chrono::seconds wait_timeout{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_downloaded = -1;
  curl_off_t last_uploaded = -1;
  bool waited_too_long = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
};

QString _trimmed_latin1(const char* data, size_t size) {
  return QString::fromLatin1(data, static_cast<qsizetype>(size)).trimmed();
}

size_t _on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  const QString line = _trimmed_latin1(data, length);
  HttpResponse& response = exchange->response;
  if (line.startsWith(QLatin1String("HTTP/"))) {
    // A new header block: an interim 1xx answer is followed by the real one, so start over.
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    response.status = parts.size() > 1 ? parts.at(1).toInt() : 0;
    response.reason = parts.size() > 2 ? line.section(QLatin1Char(' '), 2).trimmed() : QString();
    response.headers.clear();
  } else if (length > 0 && (data[0] == ' ' || data[0] == '\t') && !response.headers.empty()) {
    response.headers.back().second += QLatin1Char(' ') + line;  // obsolete folded continuation
  } else if (const qsizetype colon = line.indexOf(QLatin1Char(':')); colon > 0) {
    response.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
  }
  return length;
}

size_t _on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  HttpResponse& response = exchange->response;
  if (exchange->sink == nullptr) {
    // libcurl hands the body over decoded, so this counts what the reply really takes in memory.
    if (response.body.size() + static_cast<qint64>(length) > kMaxWholeBodyBytes) {
      exchange->failure = std::make_exception_ptr(
          HttpBodyError(QStringLiteral("Ответ сервера больше %1 МБ после распаковки; приём прерван.")
                            .arg(kMaxWholeBodyBytes / (1024 * 1024))));
      return CURL_WRITEFUNC_ERROR;
    }
    response.body.append(data, static_cast<qsizetype>(length));
    return length;
  }
  if (!response.is_success()) {
    const qsizetype room = kStreamingErrorBodyLimit - response.body.size();
    if (room > 0) response.body.append(data, std::min(room, static_cast<qsizetype>(length)));
    return length;
  }
  try {
    if (*exchange->sink) (*exchange->sink)(data, static_cast<qsizetype>(length));
    return length;
  } catch (...) {
    exchange->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

// libcurl calls this often while bytes move and about once a second while nothing does.
int _on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* exchange = static_cast<Exchange*>(user);
  // Called at least about once a second even while nothing moves: a stop is honoured in time.
  if (is_cancelled(exchange->cancel)) {
    exchange->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Connecting has its own time-out; the wait clock starts once the request can be sent.
  curl_off_t ready = 0;
  curl_easy_getinfo(exchange->handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready == 0 || dlnow != exchange->last_downloaded || ulnow != exchange->last_uploaded) {
    exchange->last_downloaded = dlnow;
    exchange->last_uploaded = ulnow;
    exchange->last_activity = now;
  } else if (exchange->wait_timeout.count() > 0 && now - exchange->last_activity >= exchange->wait_timeout) {
    exchange->waited_too_long = true;
    return 1;
  }
  if (exchange->progress == nullptr) return 0;

  HttpProgress progress;
  progress.downloaded = dlnow;
  progress.download_total = dltotal > 0 ? dltotal : -1;
  progress.uploaded = ulnow;
  progress.upload_total = ultotal > 0 ? ultotal : -1;
  try {
    if ((*exchange->progress)(progress)) return 0;
    exchange->aborted_by_caller = true;
  } catch (...) {
    exchange->failure = std::current_exception();
  }
  return 1;
}

bool _is_token(const QString& text) {
  if (text.isEmpty()) return false;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u <= 0x20 || u >= 0x7F || u == ':' || u == '(' || u == ')' || u == ',' || u == ';' || u == '"' || u == '/' ||
        u == '[' || u == ']' || u == '?' || u == '=' || u == '{' || u == '}' || u == '\\' || u == '<' || u == '>' ||
        u == '@') {
      return false;
    }
  }
  return true;
}

[[noreturn]] void _reject_request(const QString& what) {
  throw HttpTransportError(Kind::request, QStringLiteral("Некорректный HTTP-запрос: %1").arg(what));
}

// The header list for libcurl. A value with a line break would let outside text (a pasted key, say)
// smuggle extra headers into the request, so such requests are refused; the message names only the
// header, never its value, which may be a secret.
CurlList _header_list(const HttpRequest& request, bool sends_body) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      throw std::bad_alloc();
    }
    list = grown;
  };
  try {
    for (const auto& [name, value] : request.headers) {
      if (!_is_token(name)) _reject_request(QStringLiteral("недопустимое имя заголовка «%1».").arg(name));
      if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) || value.contains(QChar(0))) {
        _reject_request(QStringLiteral("значение заголовка «%1» содержит перевод строки.").arg(name));
      }
      // "Name;" is libcurl's way to send a header with an empty value ("Name:" would drop it).
      append(value.isEmpty() ? name.toStdString() + ';' : name.toStdString() + ": " + value.toUtf8().toStdString());
    }
    // Without these libcurl would label an untyped body as a submitted form.
    if (sends_body && !find_header(request.headers, u"Content-Type")) append("Content-Type:");
  } catch (...) {
    curl_slist_free_all(list);
    throw;
  }
  return CurlList(list);
}

Kind _kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Kind::request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::resolve;
    case CURLE_COULDNT_CONNECT:
      return Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Kind::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::timeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Kind::connection_lost;
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::aborted;
    default:
      return Kind::other;
  }
}

HttpTransportError _transport_error(CURLcode rc, const char* details, const HttpRequest& request) {
  const QString description = QString::fromUtf8(details[0] != '\0' ? details : curl_easy_strerror(rc));
  const Kind kind = _kind_of(rc);
  QString prefix;
  switch (kind) {
    case Kind::request:
      prefix = QStringLiteral("Некорректный HTTP-запрос");
      break;
    case Kind::resolve:
      prefix = QStringLiteral("Не удалось найти сервер по имени");
      break;
    case Kind::connect:
      prefix = QStringLiteral("Не удалось подключиться к серверу");
      break;
    case Kind::tls:
      prefix = QStringLiteral("Ошибка защищённого соединения TLS");
      break;
    case Kind::connection_lost:
      prefix = QStringLiteral("Соединение с сервером прервано");
      break;
    case Kind::aborted:
      prefix = QStringLiteral("Передача прервана");
      break;
    case Kind::other:
      prefix = QStringLiteral("Ошибка сети");
      break;
    case Kind::timeout: {
      // The wait time-out is ours (see _on_progress); a time-out from libcurl is its connect one.
      prefix = QStringLiteral("Не удалось подключиться к серверу за %1 с").arg(request.connect_timeout_seconds);
      break;
    }
  }
  // The Russian sentence first; the library's own words stay in parentheses for whoever needs
  // the details (the address, the port, the system's reason).
  return HttpTransportError(kind, QStringLiteral("%1 (%2)").arg(prefix, description));
}

HttpResponse _perform(const HttpRequest& request, const HttpBodySink* sink, const HttpProgressCallback* progress) {
  _global_init();
  const QString method = request.method.toUpper();
  if (!_is_token(method)) _reject_request(QStringLiteral("недопустимый метод «%1».").arg(request.method));

  CurlHandle handle(curl_easy_init());
  if (!handle)
    throw HttpTransportError(Kind::other, QStringLiteral("Ошибка сети: не удалось создать HTTP-соединение."));
  CURL* h = handle.get();

  throw_if_cancelled(request.cancel);
  Exchange exchange;
  exchange.handle = h;
  exchange.cancel = request.cancel;
  exchange.wait_timeout = std::chrono::seconds(request.wait_timeout_seconds);
  exchange.sink = sink;
  exchange.progress = progress && *progress ? progress : nullptr;
  char details[CURL_ERROR_SIZE] = {};
  const std::string url = request.url.toUtf8().toStdString();
  const std::string method_text = method.toStdString();
  const bool sends_body = !request.body.isEmpty() || method == QLatin1String("POST") ||
                          method == QLatin1String("PUT") || method == QLatin1String("PATCH");
  const CurlList headers = _header_list(request, sends_body);

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, details);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef Q_OS_WIN
  // The Windows certificate store, as every other program on the machine trusts it.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout_seconds));
  // Transcription can keep a connection silent for minutes; keep-alive probes stop routers from
  // dropping it as idle in the meantime.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Glasopis");
  // Whole-body answers (JSON) may come compressed; streamed downloads stay byte for byte as sent,
  // which a resumed download (Range) relies on.
  if (sink == nullptr) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (method == QLatin1String("HEAD")) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.constData());
    if (method != QLatin1String("POST")) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method != QLatin1String("GET")) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &_on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &_on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &_on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);

  const CURLcode rc = curl_easy_perform(h);
  if (exchange.failure) std::rethrow_exception(exchange.failure);
  if (rc != CURLE_OK) {
    if (exchange.cancelled) throw CancelledError();
    if (exchange.waited_too_long) {
      throw HttpTransportError(
          Kind::timeout,
          QStringLiteral("Истекло время ожидания: сервер не передавал данных %1 с.").arg(request.wait_timeout_seconds));
    }
    if (exchange.aborted_by_caller) {
      throw HttpTransportError(Kind::aborted, QStringLiteral("Передача прервана."));
    }
    throw _transport_error(rc, details, request);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<int>(status);
  if (exchange.response.reason.isEmpty()) exchange.response.reason = standard_reason_phrase(exchange.response.status);
  return std::move(exchange.response);
}

}  // namespace

CurlHttpClient::CurlHttpClient() { _global_init(); }

HttpResponse CurlHttpClient::send(const HttpRequest& request) { return _perform(request, nullptr, nullptr); }

HttpResponse CurlHttpClient::send_streaming(const HttpRequest& request, const HttpBodySink& sink,
                                            const HttpProgressCallback& progress) {
  return _perform(request, &sink, &progress);
}

HttpClient& default_http_client() {
  static CurlHttpClient client;
  return client;
}

}  // namespace glasopis

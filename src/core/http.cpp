#include "core/http.h"

#include <QRandomGenerator>
#include <algorithm>

namespace glasopis {

std::optional<QString> find_header(const HttpHeaders& headers, QStringView name) {
  for (const auto& [key, value] : headers) {
    if (QStringView(key).compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

namespace {

// A header parameter value in quotes: quotes and line breaks would end it early, so they are
// percent-encoded the way browsers send form file names.
QByteArray _quoted_parameter(const QString& value) {
  QByteArray bytes = value.toUtf8();
  bytes.replace("%", "%25").replace("\"", "%22").replace("\r", "%0D").replace("\n", "%0A");
  return '"' + bytes + '"';
}

}  // namespace

void set_multipart_body(HttpRequest& request, const std::vector<MultipartField>& fields) {
  QByteArray boundary;
  for (;;) {
    boundary = "glasopis-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
               QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const bool clashes = std::any_of(fields.begin(), fields.end(),
                                     [&](const MultipartField& field) { return field.value.contains(boundary); });
    if (!clashes) break;
  }
  QByteArray body;
  for (const MultipartField& field : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + _quoted_parameter(field.name);
    if (!field.filename.isEmpty()) {
      body += "; filename=" + _quoted_parameter(field.filename) + "\r\n";
      body += "Content-Type: " +
              (field.content_type.isEmpty() ? QByteArray("application/octet-stream") : field.content_type.toUtf8());
    }
    body += "\r\n\r\n";
    body += field.value;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  request.body = std::move(body);
  const QString content_type = QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(boundary);
  for (auto& [name, value] : request.headers) {
    if (name.compare(u"Content-Type", Qt::CaseInsensitive) == 0) {
      value = content_type;
      return;
    }
  }
  request.headers.emplace_back(QStringLiteral("Content-Type"), content_type);
}

void raise_for_status(const HttpResponse& response, const QString& service) {
  if (response.is_success()) return;
  QString status = QString::number(response.status);
  if (!response.reason.isEmpty()) status += QLatin1Char(' ') + response.reason;
  throw HttpStatusError(response.status, response.reason, response.body,
                        QStringLiteral("%1 ответил ошибкой HTTP %2").arg(service, status));
}

nlohmann::ordered_json parse_json_reply(const HttpResponse& response, const QString& reply_name) {
  try {
    return nlohmann::ordered_json::parse(response.body.constBegin(), response.body.constEnd());
  } catch (const nlohmann::json::parse_error& e) {
    throw HttpBodyError(QStringLiteral("%1 не является JSON: %2").arg(reply_name, QString::fromUtf8(e.what())));
  }
}

nlohmann::ordered_json parse_json_body(const HttpResponse& response, const QString& service) {
  return parse_json_reply(response, QStringLiteral("Ответ ") + service);
}

QString standard_reason_phrase(int status) {
  const char* phrase = "";
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non-Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 413:
      phrase = "Content Too Large";
      break;
    case 414:
      phrase = "URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Range Not Satisfiable";
      break;
    case 422:
      phrase = "Unprocessable Content";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    default:
      break;
  }
  return QString::fromLatin1(phrase);
}

HttpResponse HttpClient::send_streaming(const HttpRequest& request, const HttpBodySink& sink,
                                        const HttpProgressCallback& progress) {
  HttpResponse response = send(request);
  if (!response.is_success()) return response;
  if (progress) {
    HttpProgress done;
    done.downloaded = done.download_total = response.body.size();
    done.uploaded = done.upload_total = request.body.size();
    if (!progress(done)) {
      throw HttpTransportError(HttpTransportError::Kind::aborted, QStringLiteral("Передача прервана."));
    }
  }
  if (sink && !response.body.isEmpty()) sink(response.body.constData(), response.body.size());
  response.body.clear();
  return response;
}

}  // namespace glasopis

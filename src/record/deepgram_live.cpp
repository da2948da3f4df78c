#include "record/deepgram_live.h"

#include <QNetworkRequest>
#include <QUrlQuery>
#include <QWebSocket>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace glasopis {

namespace {

using json = nlohmann::json;

// Enough sound waits for the connection to say something useful once it is up, and no more.
constexpr qsizetype kMostWaiting = 16000 * 2 * 30;

}  // namespace

QUrl deepgram_live_url(const QString& model, const PcmFormat& format) {
  QString base = qEnvironmentVariable("DEEPGRAM_API_URL");
  if (base.isEmpty()) base = QStringLiteral("https://api.deepgram.com");
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  QUrl url(base + QStringLiteral("/v1/listen"));
  url.setScheme(url.scheme() == QLatin1String("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("model"), model.isEmpty() ? QStringLiteral("nova-3") : model);
  query.addQueryItem(QStringLiteral("language"), QStringLiteral("multi"));
  query.addQueryItem(QStringLiteral("punctuate"), QStringLiteral("true"));
  query.addQueryItem(QStringLiteral("encoding"), QStringLiteral("linear16"));
  query.addQueryItem(QStringLiteral("sample_rate"), QString::number(format.sample_rate));
  query.addQueryItem(QStringLiteral("channels"), QString::number(format.channels));
  url.setQuery(query);
  return url;
}

DeepgramLive::DeepgramLive(const QString& api_key, const QString& model, const PcmFormat& format, QObject* parent)
    : DraftSource(parent), socket_(std::make_unique<QWebSocket>()) {
  connect(socket_.get(), &QWebSocket::connected, this, [this] {
    open_ = true;
    if (!waiting_.isEmpty()) socket_->sendBinaryMessage(waiting_);
    waiting_.clear();
    if (finishing_) finish();
  });
  connect(socket_.get(), &QWebSocket::textMessageReceived, this, &DeepgramLive::_message);
  connect(socket_.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
          [this](QAbstractSocket::SocketError) {
            // Qt's text names the address and the reason, never the request's headers (the key). (Qt 6.4
            // names this signal error(); later versions also errorOccurred().)
            _fail(socket_->errorString());
          });
  connect(socket_.get(), &QWebSocket::disconnected, this, [this] {
    open_ = false;
    if (!finishing_) _fail(QStringLiteral("соединение закрыто"));
  });
  QNetworkRequest request(deepgram_live_url(model, format));
  request.setRawHeader("Authorization", QByteArrayLiteral("Token ") + api_key.toUtf8());
  socket_->open(request);
}

DeepgramLive::~DeepgramLive() {
  finishing_ = true;
  socket_->disconnect(this);
  socket_->abort();
}

void DeepgramLive::take(const QByteArray& pcm) {
  if (failed_ || finishing_) return;
  if (open_) {
    socket_->sendBinaryMessage(pcm);
  } else if (waiting_.size() < kMostWaiting) {
    waiting_ += pcm;
  }
}

void DeepgramLive::finish() {
  finishing_ = true;
  if (open_) socket_->sendTextMessage(QStringLiteral("{\"type\":\"CloseStream\"}"));
}

void DeepgramLive::_fail(const QString& reason) {
  if (failed_) return;
  failed_ = true;
  emit failed(QStringLiteral("Черновик Deepgram недоступен: ") + reason);
}

void DeepgramLive::_message(const QString& text) {
  const json reply = json::parse(text.toStdString(), nullptr, false);
  if (!reply.is_object()) return;
  if (reply.value("type", std::string()) != "Results" || !reply.value("is_final", false)) return;
  const auto channel = reply.find("channel");
  if (channel == reply.end() || !channel->is_object()) return;
  const auto alternatives = channel->find("alternatives");
  if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty()) return;
  const json& best = alternatives->front();
  if (!best.is_object() || !best.contains("transcript") || !best["transcript"].is_string()) return;
  const QString line_text = trim_unicode(from_utf8(best["transcript"].get<std::string>()));
  if (!line_text.isEmpty()) emit line(line_text);
}

}  // namespace glasopis

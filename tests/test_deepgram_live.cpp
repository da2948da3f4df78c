// Deepgram's live draft against a loopback WebSocket server that speaks the documented protocol of
// /v1/listen: binary 16-bit PCM in, JSON "Results" messages out, {"type":"CloseStream"} to finish.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "record/deepgram_live.h"
#include "support/temp_root.h"

using namespace glasopis;
using namespace glasopis::testing;

namespace {

QString result_message(const QString& transcript, bool is_final) {
  nlohmann::json reply = {{"type", "Results"},
                          {"is_final", is_final},
                          {"channel", {{"alternatives", {{{"transcript", transcript.toStdString()}}}}}}};
  return QString::fromStdString(reply.dump());
}

bool wait_until(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 20000) {
    QCoreApplication::processEvents();
    if (done()) return true;
    QThread::msleep(10);
  }
  return false;
}

}  // namespace

TEST(DeepgramLive, StreamsTheSoundWithTheKeyAndShowsOnlyFinalResults) {
  QWebSocketServer server(QStringLiteral("deepgram"), QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  ScopedEnv base("DEEPGRAM_API_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(server.serverPort()) + "/");
  QByteArray authorization;
  QUrl asked;
  QByteArray received;
  QStringList texts;
  std::unique_ptr<QWebSocket> peer;
  QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
    peer.reset(server.nextPendingConnection());
    authorization = peer->request().rawHeader("Authorization");
    asked = peer->requestUrl();
    QObject::connect(peer.get(), &QWebSocket::binaryMessageReceived, [&](const QByteArray& data) {
      const bool first_second = received.size() < 32000 && received.size() + data.size() >= 32000;
      received += data;
      if (first_second) {
        peer->sendTextMessage(result_message(QStringLiteral("черн"), false));
        peer->sendTextMessage(result_message(QStringLiteral(" черновик лекции "), true));
      }
    });
    QObject::connect(peer.get(), &QWebSocket::textMessageReceived, [&](const QString& text) {
      texts << text;
      peer->sendTextMessage(QStringLiteral("{\"type\":\"Metadata\"}"));
      peer->sendTextMessage(result_message(QStringLiteral("последняя фраза"), true));
      peer->close();
    });
  });

  DeepgramLive live(QStringLiteral("dg-live-key"), QStringLiteral("nova-3"), PcmFormat{16000, 1});
  QStringList lines;
  QStringList failures;
  QObject::connect(&live, &DraftSource::line, [&](const QString& text) { lines << text; });
  QObject::connect(&live, &DraftSource::failed, [&](const QString& text) { failures << text; });
  // Sound given before the connection is up waits for it.
  live.take(QByteArray(20000, '\1'));
  ASSERT_TRUE(wait_until([&] { return peer != nullptr; }));
  wait_until([&] { return received.size() == 20000; });
  live.take(QByteArray(12000, '\2'));
  ASSERT_TRUE(wait_until([&] { return lines.size() == 1; })) << failures.join(' ').toStdString();
  live.finish();
  ASSERT_TRUE(wait_until([&] { return lines.size() == 2; })) << failures.join(' ').toStdString();

  EXPECT_EQ(lines, (QStringList{QStringLiteral("черновик лекции"), QStringLiteral("последняя фраза")}));
  EXPECT_TRUE(failures.isEmpty()) << failures.join(' ').toStdString();
  EXPECT_EQ(authorization, QByteArray("Token dg-live-key"));
  EXPECT_EQ(asked.path(), QStringLiteral("/v1/listen"));
  const QUrlQuery query(asked);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("encoding")), QStringLiteral("linear16"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("sample_rate")), QStringLiteral("16000"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("channels")), QStringLiteral("1"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("model")), QStringLiteral("nova-3"));
  EXPECT_EQ(received, QByteArray(20000, '\1') + QByteArray(12000, '\2'));
  EXPECT_EQ(texts, QStringList{QStringLiteral("{\"type\":\"CloseStream\"}")});
}

TEST(DeepgramLive, NoServerIsSaidOnceAndNeverShowsTheKey) {
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const quint16 port = probe.serverPort();
  probe.close();  // nothing listens there now
  ScopedEnv base("DEEPGRAM_API_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
  DeepgramLive live(QStringLiteral("dg-secret-key"), QString(), PcmFormat{16000, 1});
  QStringList failures;
  QObject::connect(&live, &DraftSource::failed, [&](const QString& text) { failures << text; });
  live.take(QByteArray(3200, '\0'));
  ASSERT_TRUE(wait_until([&] { return !failures.isEmpty(); }));
  // Later sound and the end of the recording add nothing more.
  live.take(QByteArray(3200, '\0'));
  live.finish();
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
    QThread::msleep(10);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_TRUE(failures[0].startsWith(QStringLiteral("Черновик Deepgram недоступен: "))) << failures[0].toStdString();
  EXPECT_FALSE(failures[0].contains(QStringLiteral("dg-secret-key")));
}

TEST(DeepgramLive, TheAddressFollowsTheApiSetting) {
  struct Case {
    std::optional<QByteArray> setting;
    QString expected;
  } cases[] = {
      {std::nullopt, QStringLiteral("wss://api.deepgram.com/v1/listen")},
      {QByteArray("https://proxy.example/dg/"), QStringLiteral("wss://proxy.example/dg/v1/listen")},
      {QByteArray("http://127.0.0.1:8123"), QStringLiteral("ws://127.0.0.1:8123/v1/listen")},
  };
  for (const Case& c : cases) {
    ScopedEnv base("DEEPGRAM_API_URL", c.setting);
    const QUrl url = deepgram_live_url(QStringLiteral("nova-3"), PcmFormat{48000, 2});
    EXPECT_EQ(url.toString(QUrl::RemoveQuery), c.expected);
    EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("sample_rate")), QStringLiteral("48000"));
    EXPECT_EQ(QUrlQuery(url).queryItemValue(QStringLiteral("channels")), QStringLiteral("2"));
  }
}

// The libcurl client against real servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QProcess>
#include <atomic>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "platform/http_client.h"
#include "support/loopback_server.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

namespace glasopis {
namespace {

using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::RecordedRequest;
using Kind = HttpTransportError::Kind;

// Converts to std::string so the client's bytes compare directly with the recorder's std::string
// fields and with test strings; the length is taken from the array, not from a terminating zero.
std::string _bytes(const QByteArray& bytes) { return bytes.toStdString(); }

// Every byte value, so nothing on the way may treat the body as text.
QByteArray _binary_body(qsizetype size) {
  // Sized up front and then filled in place, so no byte depends on a string conversion.
  QByteArray body(size, '\0');
  // The pattern steps by 7 and shifts by one after every 251 bytes, so it does not repeat at a
  // power-of-two period. For example, i = 0 gives 0, i = 1 gives 7, and i = 251 gives (1757 + 1) %
  // 256 = 222.
  for (qsizetype i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return body;
}

// Every test request starts here with both limits at 5 s, so a test that goes wrong fails within
// seconds. Tests that check a time-out lower the wait limit themselves.
HttpRequest _request(const QString& method, const QString& url) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.connect_timeout_seconds = 5;
  request.wait_timeout_seconds = 5;
  return request;
}

// One exchange checked in both directions. The URL, headers and binary body must reach the server
// unchanged, and the status, reason, headers and body must come back unchanged.
TEST(HttpClient, SendsTheRequestAsGivenAndReturnsTheWholeResponse) {
  LoopbackServer server([](const RecordedRequest&) {
    LoopbackReply reply = LoopbackReply::json(R"({"ok":true,"text":"Привет"})", 201);
    reply.headers = {{"X-Request-Id", "abc-123"}};
    return reply;
  });
  // The path holds an encoded space. The query repeats the key z, holds a percent-encoded letter
  // and a '+'. The expectations below need all of it byte for byte, so the client must neither
  // re-encode nor reorder the URL.
  HttpRequest request =
      _request(QStringLiteral("POST"), server.base_qurl() + QStringLiteral("/v1/a%20b?z=1&a=%D1%8F+2&z=0"));
  request.headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer secret")},
                     {QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")}};
  request.body = _binary_body(3000);

  const HttpResponse response = CurlHttpClient().send(request);

  // Exactly one request, so the client made no second attempt.
  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest seen = server.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/a%20b");
  EXPECT_EQ(seen.query, "z=1&a=%D1%8F+2&z=0");
  // Looked up in lower case although it was sent capitalised, so this depends on the recorded
  // header lookup ignoring case.
  EXPECT_EQ(seen.header("authorization"), "Bearer secret");
  EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen.body, _bytes(request.body));

  EXPECT_EQ(response.status, 201);
  // The reason phrase is read back from the server's status line.
  EXPECT_EQ(response.reason, QStringLiteral("Created"));
  EXPECT_TRUE(response.is_success());
  // The response header is also asked for in a different case than the server sent it.
  EXPECT_EQ(response.header(u"x-request-id"), QStringLiteral("abc-123"));
  EXPECT_EQ(QString::fromUtf8(response.body), QStringLiteral(R"({"ok":true,"text":"Привет"})"));
}

// The same client call is used for every verb, with and without a body. The server echoes the
// method and body so that both can be checked.
TEST(HttpClient, EveryMethodReachesTheServerWithItsBody) {
  LoopbackServer server(
      [](const RecordedRequest& r) { return LoopbackReply::text("method " + r.method + " body " + r.body); });
  struct Case {
    const char* method;
    QByteArray body;
    std::string expected_reply;
  };
  // HEAD expects an empty reply: a HEAD response carries headers but no body, so the echoed text
  // never arrives.
  const Case cases[] = {
      {"GET", {}, "method GET body "},
      {"POST", {}, "method POST body "},
      {"PUT", "put-data", "method PUT body put-data"},
      {"PATCH", "{\"a\":1}", "method PATCH body {\"a\":1}"},
      {"DELETE", {}, "method DELETE body "},
      {"HEAD", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest request = _request(QString::fromLatin1(c.method), server.base_qurl() + QStringLiteral("/m"));
    request.body = c.body;
    const HttpResponse response = CurlHttpClient().send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(_bytes(response.body), c.expected_reply);
    EXPECT_EQ(server.requests().back().method, c.method);
  }
}

// libcurl's plain POST would label a body as a URL-encoded form. The test requires that a request
// without a Content-Type header reaches the server with none.
TEST(HttpClient, AnUntypedBodyIsNotLabelledAsAForm) {
  LoopbackServer server([](const RecordedRequest&) { return LoopbackReply::text("ok"); });
  HttpRequest request = _request(QStringLiteral("POST"), server.base_qurl() + QStringLiteral("/raw"));
  request.body = "a=1";
  CurlHttpClient().send(request);
  EXPECT_EQ(server.requests().front().header("Content-Type"), std::nullopt);
}

// Non-2xx answers must come back as ordinary responses with their status, reason and body, not as
// exceptions. A 302 must not be followed.
TEST(HttpClient, ErrorStatusesAndRedirectsAreResponsesAndAreNotFollowed) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.path == "/moved") {
      LoopbackReply reply = LoopbackReply::text("", 302);
      reply.headers = {{"Location", "/elsewhere"}};
      return reply;
    }
    if (r.path == "/teapot") return LoopbackReply::text("short and stout", 418);
    if (r.path == "/broken") return LoopbackReply::json(R"({"error":"boom"})", 500);
    return LoopbackReply::text("nothing here", 404);
  });
  struct Case {
    const char* path;
    int status;
    QString reason;
    std::string body;
  };
  const Case cases[] = {
      {"/moved", 302, QStringLiteral("Found"), ""},
      // Not in our own table of phrases: it can only have come from the status line.
      {"/teapot", 418, QStringLiteral("I'm a teapot"), "short and stout"},
      {"/broken", 500, QStringLiteral("Internal Server Error"), R"({"error":"boom"})"},
      {"/missing", 404, QStringLiteral("Not Found"), "nothing here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The count is taken per case so that each case proves exactly one request was made.
    const size_t before = server.request_count();
    const HttpResponse response =
        CurlHttpClient().send(_request(QStringLiteral("GET"), server.base_qurl() + QString::fromLatin1(c.path)));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_FALSE(response.is_success());
    EXPECT_EQ(_bytes(response.body), c.body);
    EXPECT_EQ(server.request_count(), before + 1);
  }
  // A separate request reads the Location header of the 302, which shows the redirect target is
  // still visible to the caller.
  EXPECT_EQ(CurlHttpClient()
                .send(_request(QStringLiteral("GET"), server.base_qurl() + QStringLiteral("/moved")))
                .header(u"Location"),
            QStringLiteral("/elsewhere"));
  // No request ever reached the redirect target, so nothing followed it.
  for (const RecordedRequest& r : server.requests()) EXPECT_NE(r.path, "/elsewhere");
}

// 2000 repeated JSON objects make a highly compressible body. The client must advertise gzip and
// hand back the decoded bytes.
TEST(HttpClient, ACompressedAnswerArrivesDecoded) {
  std::string json = "[";
  for (int i = 0; i < 2000; ++i) json += (i ? "," : "") + std::string(R"({"word":"слово","start":1.5})");
  json += "]";
  LoopbackServer server([&json](const RecordedRequest&) { return LoopbackReply::json(json); });
  const HttpResponse response =
      CurlHttpClient().send(_request(QStringLiteral("GET"), server.base_qurl() + QStringLiteral("/big")));
  EXPECT_NE(server.requests().front().header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
  // The size equals the uncompressed JSON, so what arrives is the decoded body, not the wire
  // bytes.
  EXPECT_EQ(response.body.size(), static_cast<qsizetype>(json.size()));
  EXPECT_EQ(_bytes(response.body), json);
}

// The limit on whole bodies applies to decoded bytes. A small deflated reply that inflates past
// kMaxWholeBodyBytes must be refused. One that stays 1 MiB under the limit must arrive whole.
TEST(HttpClient, AWholeBodyIsCappedAfterDecoding) {
  // A reply of a few hundred kilobytes that inflates to just under or just over the cap.
  for (const qint64 decoded : {kMaxWholeBodyBytes - 1024 * 1024, kMaxWholeBodyBytes + 1024 * 1024}) {
    SCOPED_TRACE(decoded);
    std::string deflated;
    {
      // qCompress puts a 4-byte length before a zlib stream. Dropping those four bytes leaves
      // exactly what a "deflate" Content-Encoding carries. Zero bytes at level 9 shrink to a tiny
      // fraction of their size.
      const QByteArray zlib = qCompress(QByteArray(decoded, '\0'), 9).mid(4);  // without Qt's length prefix
      deflated.assign(zlib.constData(), static_cast<size_t>(zlib.size()));
    }
    // This keeps the wire size well below the decoded size, so only decoding can cross the limit.
    ASSERT_LT(deflated.size(), 2u * 1024 * 1024);
    LoopbackServer server([&deflated](const RecordedRequest&) {
      LoopbackReply reply;
      reply.body = deflated;
      reply.content_type = "application/octet-stream";
      reply.headers = {{"Content-Encoding", "deflate"}};
      return reply;
    });
    const HttpRequest request = _request(QStringLiteral("GET"), server.base_qurl() + QStringLiteral("/inflates"));
    // The case under the limit must return the full decoded length and no error.
    if (decoded <= kMaxWholeBodyBytes) {
      EXPECT_EQ(CurlHttpClient().send(request).body.size(), decoded);
      continue;
    }
    // Over the limit, the failure is an HttpBodyError with a fixed message, not a transport error.
    try {
      CurlHttpClient().send(request);
      ADD_FAILURE() << "no failure";
    } catch (const HttpBodyError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Ответ сервера больше 64 МБ после распаковки; приём прерван."));
    }
  }
}

// The server takes the request and never answers. With a 1 s wait limit, the client must throw a
// timeout whose message names that limit.
TEST(HttpClient, TheWaitTimeOutCutsASilentServerOff) {
  LoopbackServer server([](const RecordedRequest&) { return LoopbackReply::silence(); });
  HttpRequest request = _request(QStringLiteral("POST"), server.base_qurl() + QStringLiteral("/slow"));
  request.body = "payload";
  request.wait_timeout_seconds = 1;
  try {
    CurlHttpClient().send(request);
    FAIL() << "no time-out";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), Kind::timeout);
    EXPECT_EQ(e.message(), QStringLiteral("Истекло время ожидания: сервер не передавал данных 1 с."));
  }
  // The request itself went through; only the answer never came.
  ASSERT_EQ(server.request_count(), 1u);
  // The body reached the server intact, so the time-out cut off only the wait for the answer.
  EXPECT_EQ(server.requests().front().body, "payload");
}

TEST(HttpClient, TheWaitTimeOutDoesNotLimitAnAnswerThatKeepsComing) {
  LoopbackServer server([](const RecordedRequest&) {
    LoopbackReply reply;
    reply.content_type = "application/octet-stream";  // not compressible: sent as it comes
    reply.chunks = {"one ", "two ", "three ", "four ", "five"};
    reply.chunk_delay = std::chrono::milliseconds(400);  // 2 s in all, never 1 s without data
    return reply;
  });
  HttpRequest request = _request(QStringLiteral("GET"), server.base_qurl() + QStringLiteral("/trickle"));
  // A 1 s limit with 400 ms gaps between pieces: the limit counts silence, not the length of the
  // whole exchange.
  request.wait_timeout_seconds = 1;
  const HttpResponse response = CurlHttpClient().send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(_bytes(response.body), "one two three four five");
}

// A port that was free a moment ago and has nobody listening now.
int _closed_port() {
  // The server is destroyed when the function returns, after its port has been read, so the caller
  // gets a port with nothing listening.
  LoopbackServer server;
  return server.port();
}

// Each kind of failure before an HTTP exchange must raise HttpTransportError with its own Kind.
// Each message starts with a fixed phrase and is followed by more text.
TEST(HttpClient, TransportFailuresAreTheirOwnKind) {
  // Built first, so the closed port is taken before the plain server below opens its own.
  const QString closed = QStringLiteral("http://127.0.0.1:%1/").arg(_closed_port());
  LoopbackServer plain([](const RecordedRequest&) { return LoopbackReply::text("plain"); });
  struct Case {
    QString url;
    Kind kind;
    QString prefix;
  };
  const Case cases[] = {
      {closed, Kind::connect, QStringLiteral("Не удалось подключиться к серверу (")},
      {QStringLiteral("http://glasopis-test.invalid/"), Kind::resolve,
       QStringLiteral("Не удалось найти сервер по имени (")},
      // TLS spoken to a server that answers in plain HTTP.
      {QStringLiteral("https://127.0.0.1:%1/").arg(plain.port()), Kind::tls,
       QStringLiteral("Ошибка защищённого соединения TLS (")},
      // Only the web's own schemes: an address from a settings file must not read local files.
      {QStringLiteral("file:///etc/hostname"), Kind::request, QStringLiteral("Некорректный HTTP-запрос")},
      {QStringLiteral("ftp://127.0.0.1:%1/").arg(plain.port()), Kind::request,
       QStringLiteral("Некорректный HTTP-запрос")},
      {QStringLiteral("not a url"), Kind::request, QStringLiteral("Некорректный HTTP-запрос")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    // Only the TLS case is skipped under Wine, and the skip is printed so the report still shows
    // it.
    if (c.kind == Kind::tls && glasopis::testing::under_wine()) {
      // Wine's Schannel (GnuTLS) does not fail the handshake on a plain-HTTP answer: it waits for
      // more until the connect limit, so the failure is a timeout there. Windows fails it at once.
      std::cout << "under Wine, not tried: " << c.url.toStdString() << "\n";
      continue;
    }
    try {
      CurlHttpClient().send(_request(QStringLiteral("GET"), c.url));
      ADD_FAILURE() << "no failure";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_TRUE(e.message().startsWith(c.prefix)) << e.what();
      // Longer than the prefix, so some text follows the fixed phrase.
      EXPECT_GT(e.message().size(), c.prefix.size()) << "the library's own description is missing";
    }
  }
  // No case produced a request at the plain server: the TLS case fails before any HTTP is sent,
  // and the ftp case is refused as a request.
  EXPECT_EQ(plain.request_count(), 0u);
}

// A local HTTPS server with a self-signed certificate must be rejected with a TLS error before its
// handler runs.
TEST(HttpClient, PeersAreVerified) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  // The Windows build's cpp-httplib has no OpenSSL, so it has no HTTPS server to stand in.
  GTEST_SKIP() << "cpp-httplib was built without OpenSSL: no local HTTPS server for this check";
#else
  // A certificate that is right in every way (name, dates) except that nobody vouches for it.
  testing::TempDir dir;
  const QString cert = dir.file(QStringLiteral("cert.pem"));
  const QString key = dir.file(QStringLiteral("key.pem"));
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                 QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                 QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
  // The test cannot go on without the openssl program, so a missing or failing run stops it here
  // with openssl's error output.
  ASSERT_TRUE(openssl.waitForFinished(60000)) << "the openssl program is needed to make a test certificate";
  ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

  httplib::SSLServer server(cert.toLocal8Bit().constData(), key.toLocal8Bit().constData());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> served{0};
  server.Get("/", [&served](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret page", "text/plain");
  });
  // Port 0 style binding: the server picks a free port and returns it, and listening starts on the
  // thread below.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  try {
    CurlHttpClient().send(_request(QStringLiteral("GET"), QStringLiteral("https://127.0.0.1:%1/").arg(port)));
    ADD_FAILURE() << "an unverified peer was accepted";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), Kind::tls) << e.what();
  }
  // stop() makes listen_after_bind return; only then can join() finish. Without the join, the
  // std::thread destructor would terminate the program.
  server.stop();
  thread.join();
  // The handler never ran, so the client refused the connection before sending any request.
  EXPECT_EQ(served.load(), 0);
#endif
}

// Line breaks in a header value, or a space or colon in a header name, would let one header become
// several. Each such header must be refused before sending.
TEST(HttpClient, AHeaderValueCannotSmuggleInMoreHeaders) {
  LoopbackServer server([](const RecordedRequest&) { return LoopbackReply::text("ok"); });
  const QString url = server.base_qurl() + QStringLiteral("/h");
  const HttpHeaders bad_headers[] = {
      {{QStringLiteral("Authorization"), QStringLiteral("Token sk-secret\r\nX-Injected: 1")}},
      {{QStringLiteral("Authorization"), QStringLiteral("Token sk-secret\n")}},
      {{QStringLiteral("Bad Name"), QStringLiteral("v")}},
      {{QStringLiteral("X-A:b"), QStringLiteral("v")}},
  };
  for (const HttpHeaders& headers : bad_headers) {
    SCOPED_TRACE(headers.front().first.toStdString());
    HttpRequest request = _request(QStringLiteral("GET"), url);
    request.headers = headers;
    try {
      CurlHttpClient().send(request);
      ADD_FAILURE() << "sent";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(e.kind(), Kind::request);
      // The refusal message must not echo the header value, so it can be shown or logged without
      // leaking the token.
      EXPECT_FALSE(e.message().contains(QStringLiteral("sk-secret"))) << e.what();
    }
  }
  // None of the bad requests reached the server.
  EXPECT_EQ(server.request_count(), 0u);
}

// A resumed download: the request asks for bytes from 1000 on. The response must deliver them
// through the sink in several pieces, with progress that never goes backwards.
TEST(HttpClient, StreamsABigBodyPieceByPieceWithProgress) {
  const QByteArray payload = _binary_body(3 * 1024 * 1024 + 17);
  LoopbackServer server([&payload](const RecordedRequest& r) {
    if (r.path == "/missing") return LoopbackReply::text("no such model", 404);
    // Answers "Range: bytes=N-" as a file server does.
    const std::string range = r.header("Range").value_or("bytes=0-");
    // Skips the six characters of "bytes=" and reads the number up to the '-'. For example,
    // "bytes=1000-" gives 1000; without the header, "bytes=0-" gives 0.
    const qsizetype from = std::stoll(range.substr(6));
    // A non-zero start answers 206 with only the tail of the payload; a request without Range gets
    // 200 and all of it.
    LoopbackReply reply = LoopbackReply::text(_bytes(payload.mid(from)), from > 0 ? 206 : 200);
    reply.content_type = "application/octet-stream";
    if (from > 0) {
      // For this payload of 3 * 1024 * 1024 + 17 = 3145745 bytes and a start of 1000, this gives
      // "bytes 1000-3145744/3145745".
      reply.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(payload.size() - 1) +
                                             "/" + std::to_string(payload.size())}};
    }
    return reply;
  });

  // A resumed download: the first 1000 bytes are already on disk.
  constexpr qsizetype kHave = 1000;
  QByteArray received;
  int pieces = 0;
  qint64 last_downloaded = 0;
  qint64 seen_total = -1;
  bool went_backwards = false;
  HttpRequest request = _request(QStringLiteral("GET"), server.base_qurl() + QStringLiteral("/model.bin"));
  request.headers = {{QStringLiteral("Range"), QStringLiteral("bytes=%1-").arg(kHave)}};
  const HttpResponse response = CurlHttpClient().send_streaming(
      request,
      [&](const char* data, qsizetype size) {
        received.append(data, size);
        ++pieces;
      },
      [&](const HttpProgress& p) {
        // Sticky: a single decrease anywhere fails the check at the end.
        went_backwards = went_backwards || p.downloaded < last_downloaded;
        last_downloaded = p.downloaded;
        // A zero total means the size is not yet known, so only positive totals are recorded.
        if (p.download_total > 0) seen_total = p.download_total;
        // Returning true lets the transfer go on. The cancel test below returns false.
        return true;
      });

  // The bytes went to the sink, so the response keeps the status and headers but an empty body.
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.reason, QStringLiteral("Partial Content"));
  EXPECT_TRUE(response.header(u"Content-Range").has_value());
  EXPECT_TRUE(response.body.isEmpty());
  EXPECT_EQ(received, payload.mid(kHave));
  EXPECT_GT(pieces, 1);
  EXPECT_FALSE(went_backwards);
  // The total is the length of the tail, 3145745 - 1000 = 3144745, not the size of the whole file.
  EXPECT_EQ(seen_total, payload.size() - kHave);
  EXPECT_EQ(last_downloaded, payload.size() - kHave);
  // Byte-exact transfer for resumable downloads: no content decoding asked for.
  EXPECT_EQ(server.requests().front().header("Accept-Encoding"), std::nullopt);

  // An error answer is kept in the response and never reaches the sink.
  bool sink_called = false;
  // A 404 answer is treated as a whole response: its body lands in the response and the sink is
  // never called.
  const HttpResponse missing =
      CurlHttpClient().send_streaming(_request(QStringLiteral("GET"), server.base_qurl() + QStringLiteral("/missing")),
                                      [&](const char*, qsizetype) { sink_called = true; });
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(_bytes(missing.body), "no such model");
  EXPECT_FALSE(sink_called);
}

// An exception type of the caller's own, used to check that an exception thrown from the sink
// leaves send_streaming unchanged rather than being turned into a transport error.
struct DiskFull : std::runtime_error {
  DiskFull() : std::runtime_error("disk full") {}
};

TEST(HttpClient, AStreamedExchangeStopsWhenTheCallerSaysSo) {
  const QByteArray payload = _binary_body(4 * 1024 * 1024);
  LoopbackServer server([&payload](const RecordedRequest&) {
    LoopbackReply reply = LoopbackReply::text(_bytes(payload));
    reply.content_type = "application/octet-stream";
    return reply;
  });
  const HttpRequest request = _request(QStringLiteral("GET"), server.base_qurl() + QStringLiteral("/model.bin"));

  qsizetype written = 0;
  // The first piece is counted and the second throws. The thrown DiskFull must propagate, and the
  // transfer must stop before the 4 MiB body is complete.
  EXPECT_THROW(CurlHttpClient().send_streaming(request,
                                               [&](const char*, qsizetype size) {
                                                 if (written > 0) throw DiskFull();
                                                 written += size;
                                               }),
               DiskFull);
  EXPECT_LT(written, payload.size());

  // Progress allows the transfer only while nothing has been downloaded. The first report after
  // data arrives returns false, which must end in an aborted error.
  try {
    CurlHttpClient().send_streaming(
        request, [](const char*, qsizetype) {}, [](const HttpProgress& p) { return p.downloaded == 0; });
    ADD_FAILURE() << "not cancelled";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), Kind::aborted);
  }
}

// Six threads with five requests each share default_http_client at once. Every reply must match
// its own request.
TEST(HttpClient, ServesSeveralThreadsAtOnce) {
  LoopbackServer server([](const RecordedRequest& r) {
    LoopbackReply reply = LoopbackReply::text(r.query + "|" + r.body);
    reply.content_type = "application/octet-stream";
    return reply;
  });
  constexpr int kThreads = 6;
  constexpr int kRequestsEach = 5;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so that each thread keeps its own index.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        const QString id = QStringLiteral("%1-%2").arg(t).arg(i);
        HttpRequest request = _request(QStringLiteral("POST"), server.base_qurl() + QStringLiteral("/echo?id=") + id);
        // Each body has a different length and ends with its id, so any mix-up between requests
        // changes the echoed reply.
        request.body = _binary_body(20000 + t * 1000 + i) + id.toUtf8();
        try {
          const HttpResponse response = default_http_client().send(request);
          // The server echoes "id=<id>|<body>"; anything else counts as wrong.
          if (response.body != QByteArray("id=") + id.toUtf8() + '|' + request.body) ++wrong;
        } catch (...) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // All 30 requests reached the server.
  EXPECT_EQ(server.request_count(), static_cast<size_t>(kThreads * kRequestsEach));
}

// A client that only knows whole answers still serves streaming callers.
class CannedClient : public HttpClient {
 public:
  // Overrides only send, so send_streaming is the base class's version working over a whole
  // response.
  explicit CannedClient(HttpResponse response) : response_(std::move(response)) {}
  HttpResponse send(const HttpRequest&) override { return response_; }

 private:
  HttpResponse response_;
};

// The fallback must pass a 2xx body to the sink and leave the response body empty. An error body
// must stay in the response and never reach the sink.
TEST(HttpClient, WholeBodyClientsStreamThroughTheFallback) {
  HttpResponse ok;
  ok.status = 200;
  ok.body = "model bytes";
  HttpResponse missing;
  missing.status = 404;
  missing.body = "not here";

  QByteArray received;
  const auto sink = [&](const char* data, qsizetype size) { received.append(data, size); };
  // An empty request is enough, because the canned client ignores it.
  const HttpResponse streamed = CannedClient(ok).send_streaming(HttpRequest{}, sink);
  EXPECT_EQ(received, QByteArray("model bytes"));
  EXPECT_TRUE(streamed.body.isEmpty());

  received.clear();
  const HttpResponse failed = CannedClient(missing).send_streaming(HttpRequest{}, sink);
  EXPECT_TRUE(received.isEmpty());
  EXPECT_EQ(failed.body, QByteArray("not here"));
}

}  // namespace
}  // namespace glasopis

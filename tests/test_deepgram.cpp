// Deepgram transcription against a loopback server that answers like Deepgram.
#include <gtest/gtest.h>

#include <QUrlQuery>
#include <algorithm>

#include "engines/deepgram.h"
#include "engines/engine.h"
#include "platform/http_client.h"
#include "platform/tools.h"
#include "support/deepgram_fixture.h"
#include "support/loopback_server.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"

namespace glasopis {
namespace {

using nlohmann::ordered_json;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;

const QString kKey = QStringLiteral("dg-test-key-5f1c9a");
const std::string kQuery =
    "model=nova-3&detect_language=true&smart_format=true&punctuate=true&diarize=true&paragraphs=true&utterances=true";

// Not a real MP3, but bytes no text handling would leave alone.
QByteArray _audio_bytes() {
  QByteArray bytes("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
  for (int i = 0; i < 40000; ++i) bytes.append(static_cast<char>((i * 31) % 256));
  return bytes;
}

// A Deepgram stand-in on 127.0.0.1 that DEEPGRAM_API_URL points at, and an audio file to send.
class DeepgramTest : public ::testing::Test {
 protected:
  DeepgramTest() : env_("DEEPGRAM_API_URL", server_.base_qurl().toUtf8()) {
    testing::write_bytes(audio_path(), _audio_bytes());
  }

  QString audio_path() const { return dir_.file(QStringLiteral("job-1-lecture.mp3")); }

  TranscriptionResult transcribe(const std::optional<QString>& key = kKey, int wait_timeout_seconds = 5) {
    return transcribe_deepgram(audio_path(), key, QStringLiteral("nova-3"), http_, wait_timeout_seconds);
  }

  // Runs a transcription that must fail with E, checks that the key stays out of the text and
  // returns the failure.
  template <typename E>
  E expect_failure(int wait_timeout_seconds = 5) {
    try {
      transcribe(kKey, wait_timeout_seconds);
    } catch (const E& e) {
      EXPECT_FALSE(e.message().contains(kKey)) << e.what();
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected failure: " << e.what();
      throw;
    }
    ADD_FAILURE() << "no failure";
    throw std::logic_error("no failure");
  }

  TempDir dir_;
  LoopbackServer server_;
  ScopedEnv env_;
  CurlHttpClient http_;
};

TEST_F(DeepgramTest, SendsTheAudioAsDeepgramExpectsAndReadsTheAnswer) {
  const ordered_json fixture = ordered_json::parse(testing::deepgram_fixture_json());
  // Deepgram's confidence comes as a number; some proxies hand it on as text.
  const std::pair<ordered_json, const char*> confidences[] = {{0.97, "number"}, {"0.97", "text"}};
  for (const auto& [confidence, label] : confidences) {
    SCOPED_TRACE(label);
    ordered_json answer = fixture;
    answer["results"]["channels"][0]["language_confidence"] = confidence;
    server_.set_handler([body = answer.dump()](const RecordedRequest&) { return LoopbackReply::json(body); });

    const TranscriptionResult result = transcribe();

    const RecordedRequest seen = server_.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/listen");
    EXPECT_EQ(seen.query, kQuery);
    EXPECT_EQ(seen.header("Authorization"), "Token " + kKey.toStdString());
    EXPECT_EQ(seen.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(seen.body, _audio_bytes().toStdString());

    EXPECT_EQ(result.transcript, testing::deepgram_fixture_transcript());
    // Word records travel unchanged: every key, in Deepgram's order, speakers numbered from 0.
    const ordered_json& words = fixture["results"]["channels"][0]["alternatives"][0]["words"];
    ASSERT_EQ(result.words.size(), static_cast<size_t>(testing::kDeepgramFixtureWordCount));
    EXPECT_EQ(result.words.dump(), words.dump());
    EXPECT_EQ(result.words[0]["speaker"], 0);
    EXPECT_EQ(result.words[0]["punctuated_word"], "Добрый");
    EXPECT_EQ(result.words.back()["speaker"], 1);
    EXPECT_EQ(result.language, QStringLiteral("ru"));
    ASSERT_TRUE(result.language_probability.has_value());
    EXPECT_DOUBLE_EQ(*result.language_probability, 0.97);
  }
  EXPECT_EQ(server_.request_count(), 2u);
}

// The answer is kept without the parts the program never reads (paragraphs and utterances repeat
// every word) and with the words moved out, so a long lecture's words are held once.
TEST_F(DeepgramTest, TranscribeFileKeepsTheAnswerWithoutItsRepeats) {
  server_.set_handler([](const RecordedRequest&) { return LoopbackReply::json(testing::deepgram_fixture_json()); });
  const DeepgramFileResult result = transcribe_file(audio_path(), kKey, QStringLiteral("nova-3"), http_);
  EXPECT_EQ(result.transcript, testing::deepgram_fixture_transcript());
  EXPECT_EQ(result.words.size(), static_cast<size_t>(testing::kDeepgramFixtureWordCount));
  ordered_json expected = ordered_json::parse(testing::deepgram_fixture_json());
  expected["results"].erase("utterances");
  ordered_json& alternative = expected["results"]["channels"][0]["alternatives"][0];
  alternative.erase("paragraphs");
  alternative.erase("words");
  EXPECT_EQ(result.response.dump(), expected.dump());
}

// The share of the audio sent is heard as it grows, up to the whole file, and the answer is
// read as before.
TEST_F(DeepgramTest, UploadProgressGrowsToTheWholeFile) {
  server_.set_handler([](const RecordedRequest&) { return LoopbackReply::json(testing::deepgram_fixture_json()); });
  std::vector<int> heard;
  const DeepgramFileResult result = transcribe_file(audio_path(), kKey, QStringLiteral("nova-3"), http_, 5,
                                                    [&heard](int percent) { heard.push_back(percent); });
  EXPECT_EQ(result.transcript, testing::deepgram_fixture_transcript());
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), 100);
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
  EXPECT_EQ(std::adjacent_find(heard.begin(), heard.end()), heard.end());
}

TEST_F(DeepgramTest, AnEmptyChannelListIsAnEmptyTranscriptNotAFailure) {
  server_.set_handler([](const RecordedRequest&) {
    return LoopbackReply::json(R"({"metadata":{"duration":3.2},"results":{"channels":[]}})");
  });
  const TranscriptionResult result = transcribe();
  EXPECT_TRUE(result.transcript.isEmpty());
  EXPECT_TRUE(result.words.is_array());
  EXPECT_TRUE(result.words.empty());
  EXPECT_FALSE(result.language.has_value());
  EXPECT_FALSE(result.language_probability.has_value());
}

TEST_F(DeepgramTest, AMissingOrEmptyKeySendsNothing) {
  const std::optional<QString> keys[] = {std::nullopt, QString()};
  for (const auto& key : keys) {
    try {
      transcribe(key);
      ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Deepgram API ключ не сохранен в настройках локального приложения."));
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DeepgramTest, AWrongKeyFailsOnceWithCodeAndReason) {
  server_.set_handler([](const RecordedRequest&) {
    return LoopbackReply::json(R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials."})", 401);
  });
  const HttpStatusError e = expect_failure<HttpStatusError>();
  EXPECT_EQ(e.status(), 401);
  EXPECT_EQ(e.reason(), QStringLiteral("Unauthorized"));
  EXPECT_EQ(e.message(),
            QStringLiteral("Deepgram ответил ошибкой HTTP 401 Unauthorized. Проверьте ключ в настройках."));
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(DeepgramTest, ARedirectIsAFailureAndIsNotFollowed) {
  server_.set_handler([](const RecordedRequest& r) {
    if (r.path != "/v1/listen") return LoopbackReply::json(testing::deepgram_fixture_json());
    LoopbackReply reply = LoopbackReply::text("", 302);
    reply.headers = {{"Location", "/v2/listen"}};
    return reply;
  });
  const HttpStatusError e = expect_failure<HttpStatusError>();
  EXPECT_EQ(e.status(), 302);
  EXPECT_EQ(e.message(), QStringLiteral("Deepgram ответил ошибкой HTTP 302 Found."));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests().front().path, "/v1/listen");
}

TEST_F(DeepgramTest, AnAnswerThatIsNotJsonIsAFailure) {
  server_.set_handler([](const RecordedRequest&) { return LoopbackReply::text("<html>Bad gateway</html>"); });
  const HttpBodyError e = expect_failure<HttpBodyError>();
  EXPECT_TRUE(e.message().startsWith(QStringLiteral("Ответ Deepgram не является JSON: "))) << e.what();
}

TEST_F(DeepgramTest, AServerThatNeverAnswersRunsIntoTheWaitTimeOut) {
  server_.set_handler([](const RecordedRequest&) { return LoopbackReply::silence(); });
  const HttpTransportError e = expect_failure<HttpTransportError>(/*wait_timeout_seconds=*/1);
  EXPECT_EQ(e.kind(), HttpTransportError::Kind::timeout);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(DeepgramTest, AKeyWithALineBreakIsRefusedWithoutShowingIt) {
  try {
    transcribe(kKey + QStringLiteral("\nX-Other: 1"));
    ADD_FAILURE() << "sent";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::request);
    EXPECT_FALSE(e.message().contains(kKey)) << e.what();
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DeepgramTest, AnUnreadableAudioFileSendsNothing) {
  try {
    transcribe_deepgram(dir_.file(QStringLiteral("missing.mp3")), kKey, QStringLiteral("nova-3"), http_);
    ADD_FAILURE() << "no failure";
  } catch (const EngineError&) {
    ADD_FAILURE() << "a missing file is not an engine failure";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().contains(QStringLiteral("missing.mp3"))) << e.what();
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// Deepgram's own explanation reaches the message; the two error shapes of its documentation
// (developers.deepgram.com/docs/errors) are both read, and the key is masked where it is echoed.
TEST_F(DeepgramTest, TheServicesOwnErrorTextIsShown) {
  const struct {
    int status;
    std::string body;
    QString message;
  } cases[] = {
      {400,
       R"({"err_code":"Bad Request","err_msg":"Bad Request: failed to process audio: corrupt or unsupported data","request_id":"uuid"})",
       QStringLiteral("Deepgram ответил ошибкой HTTP 400 Bad Request: Bad Request: failed to process audio: corrupt or "
                      "unsupported data")},
      {400,
       R"({"category":"INVALID_JSON","message":"Invalid JSON submitted.","details":"Json deserialize error","request_id":"uuid"})",
       QStringLiteral(
           "Deepgram ответил ошибкой HTTP 400 Bad Request: Invalid JSON submitted. (Json deserialize error)")},
      {402,
       R"({"err_code":"ASR_PAYMENT_REQUIRED","err_msg":"Project does not have enough credits for key dg-test-key-5f1c9a."})",
       QStringLiteral(
           "Deepgram ответил ошибкой HTTP 402 Payment Required: Project does not have enough credits for key ***.")},
      {503, "<html>busy</html>", QStringLiteral("Deepgram ответил ошибкой HTTP 503 Service Unavailable.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set_handler([&c](const RecordedRequest&) { return LoopbackReply::json(c.body, c.status); });
    EXPECT_EQ(expect_failure<HttpStatusError>().message(), c.message);
  }
}

// A 429 (Deepgram limits the requests running at once) goes again after the wait the service asks
// for, three tries in all, and the job hears of each wait.
TEST_F(DeepgramTest, RateLimitsWaitAsAskedThreeTriesInAll) {
  LoopbackReply limited = LoopbackReply::json(
      R"({"err_code":"TOO_MANY_REQUESTS","err_msg":"Too many requests. Please try again later"})", 429);
  limited.headers = {{"Retry-After", "3"}};
  int refusals = 1;
  server_.set_handler([&](const RecordedRequest&) {
    if (refusals-- > 0) return limited;
    return LoopbackReply::json(testing::deepgram_fixture_json());
  });
  std::vector<double> waits;
  std::vector<QString> notices;
  const auto sleep = [&waits](double seconds) { waits.push_back(seconds); };
  const auto notice = [&notices](const QString& text) { notices.push_back(text); };
  const TranscriptionResult result =
      transcribe_deepgram(audio_path(), kKey, QStringLiteral("nova-3"), http_, 5, {}, sleep, notice);
  EXPECT_EQ(result.words.size(), static_cast<size_t>(testing::kDeepgramFixtureWordCount));
  EXPECT_EQ(waits, std::vector<double>{3.0});
  EXPECT_EQ(notices,
            std::vector<QString>{QStringLiteral("Deepgram: превышен лимит запросов, жду 3 с и пробую снова.")});
  EXPECT_EQ(server_.request_count(), 2u);

  refusals = 10;
  waits.clear();
  try {
    transcribe_deepgram(audio_path(), kKey, QStringLiteral("nova-3"), http_, 5, {}, sleep, notice);
    ADD_FAILURE() << "no failure";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.message(),
              QStringLiteral(
                  "Deepgram ответил ошибкой HTTP 429 Too Many Requests. Превышен лимит запросов, попробуйте позже."));
  }
  EXPECT_EQ(waits, (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(server_.request_count(), 5u);
}

// An answer larger than any transcript is cut off while it arrives.
TEST_F(DeepgramTest, AnAnswerOverTheLimitIsRefusedWhileItIsRead) {
  server_.set_handler([](const RecordedRequest&) {
    LoopbackReply reply;
    reply.content_type = "application/octet-stream";
    reply.chunks.assign(80, std::string(1024 * 1024, ' '));
    return reply;
  });
  EXPECT_EQ(expect_failure<HttpBodyError>().message(), QStringLiteral("Ответ Deepgram больше 64 МБ; приём прерван."));
}

TEST(DeepgramUrl, QueryOrderAndFormEncoding) {
  struct Case {
    std::optional<QByteArray> base;
    QString model;
    QString expected;
  };
  const QString tail = QStringLiteral(
      "&detect_language=true&smart_format=true&punctuate=true&diarize=true&paragraphs=true&utterances=true");
  const Case cases[] = {
      {std::nullopt, QStringLiteral("nova-3"),
       QStringLiteral("https://api.deepgram.com/v1/listen?model=nova-3") + tail},
      {QByteArray(), QStringLiteral("nova-2"),
       QStringLiteral("https://api.deepgram.com/v1/listen?model=nova-2") + tail},
      {QByteArray("https://api.eu.deepgram.com/"), QStringLiteral("nova-3"),
       QStringLiteral("https://api.eu.deepgram.com/v1/listen?model=nova-3") + tail},
      {QByteArray("http://10.0.0.5:8080/dg"), QStringLiteral("nova-3-general"),
       QStringLiteral("http://10.0.0.5:8080/dg/v1/listen?model=nova-3-general") + tail},
      {std::nullopt, QStringLiteral("my model&x=1/ё~_."),
       QStringLiteral("https://api.deepgram.com/v1/listen?model=my+model%26x%3D1%2F%D1%91~_.") + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.toStdString());
    ScopedEnv env("DEEPGRAM_API_URL", c.base);
    EXPECT_EQ(build_deepgram_url(c.model), c.expected);
  }
}

TEST(DeepgramAnswer, TranscriptAndWordsComeFromTheFirstAlternativeOfTheFirstChannel) {
  struct Case {
    const char* name;
    const char* json;
    QString transcript;
    size_t words;
  };
  const Case cases[] = {
      {"no results", R"({"metadata":{}})", QString(), 0},
      {"results is not an object", R"({"results":[1,2]})", QString(), 0},
      {"channels null", R"({"results":{"channels":null}})", QString(), 0},
      {"alternatives missing", R"({"results":{"channels":[{"detected_language":"ru"}]}})", QString(), 0},
      {"alternatives empty", R"({"results":{"channels":[{"alternatives":[]}]}})", QString(), 0},
      {"transcript null", R"({"results":{"channels":[{"alternatives":[{"transcript":null,"words":[{"word":"a"}]}]}]}})",
       QString(), 1},
      {"white space trimmed, Unicode included",
       "{\"results\":{\"channels\":[{\"alternatives\":[{\"transcript\":\"\\u3000 Привет, "
       "мир.\\n\\u00a0\",\"words\":null}]}]}}",
       QStringLiteral("Привет, мир."), 0},
      {"number transcript in text form", R"({"results":{"channels":[{"alternatives":[{"transcript":42}]}]}})",
       QStringLiteral("42"), 0},
      {"only the first channel and alternative",
       R"({"results":{"channels":[{"alternatives":[{"transcript":"first","words":[{"word":"first"}]},{"transcript":"second"}]},
                                  {"alternatives":[{"transcript":"other channel"}]}]}})",
       QStringLiteral("first"), 1},
      {"top level is not an object", R"(["results"])", QString(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeepgramTranscript result = extract_transcript(ordered_json::parse(c.json));
    EXPECT_EQ(result.transcript, c.transcript);
    EXPECT_TRUE(result.words.is_array());
    EXPECT_EQ(result.words.size(), c.words);
  }
}

TEST(DeepgramAnswer, LanguageAndConfidenceComeFromTheFirstChannel) {
  struct Case {
    const char* name;
    const char* channel;
    std::optional<QString> language;
    std::optional<double> probability;
  };
  const Case cases[] = {
      {"number", R"({"detected_language":"ru","language_confidence":0.97})", QStringLiteral("ru"), 0.97},
      {"whole number", R"({"detected_language":"en","language_confidence":1})", QStringLiteral("en"), 1.0},
      {"text that reads as a number", R"({"detected_language":"ru","language_confidence":"0.97"})",
       QStringLiteral("ru"), 0.97},
      {"text that does not", R"({"detected_language":"ru","language_confidence":"high"})", QStringLiteral("ru"),
       std::nullopt},
      {"not a finite number", R"({"detected_language":"ru","language_confidence":"nan"})", QStringLiteral("ru"),
       std::nullopt},
      {"null", R"({"detected_language":"ru","language_confidence":null})", QStringLiteral("ru"), std::nullopt},
      {"empty language", R"({"detected_language":"","language_confidence":0.5})", std::nullopt, 0.5},
      {"null language", R"({"detected_language":null})", std::nullopt, std::nullopt},
      {"nothing detected", R"({"alternatives":[]})", std::nullopt, std::nullopt},
      // Deepgram puts detection on the channel; the same keys on an alternative do not count.
      {"on the alternative only", R"({"alternatives":[{"detected_language":"de","language_confidence":0.9}]})",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json response = {{"results", {{"channels", {ordered_json::parse(c.channel)}}}}};
    const DeepgramLanguage result = extract_language(response);
    EXPECT_EQ(result.language, c.language);
    EXPECT_EQ(result.probability, c.probability);
  }
  const DeepgramLanguage none = extract_language(ordered_json::parse(R"({"results":{"channels":[]}})"));
  EXPECT_FALSE(none.language.has_value());
  EXPECT_FALSE(none.probability.has_value());
}

}  // namespace
}  // namespace glasopis

namespace glasopis {

using testing::LoopbackReply;
using testing::RecordedRequest;
using testing::ScopedEnv;

// The word list goes as `keyterm` to Nova-3 models (up to 100 terms, 500 tokens: held to 500 bytes)
// and as single-word `keywords` to older ones; a list nobody gave adds nothing to the query.
TEST_F(DeepgramTest, TheEngineSendsTheWordListAsKeytermsOrKeywordsByModel) {
  server_.set_handler([](const RecordedRequest&) { return LoopbackReply::json(testing::deepgram_fixture_json()); });
  // Thirty names of ten Cyrillic letters (20 bytes each): 25 fit into 500 bytes.
  std::vector<GlossaryTerm> many;
  for (int i = 0; i < 30; ++i) many.push_back({QStringLiteral("Абвгдежзи%1").arg(QChar(u'а' + i)), {}, 30 - i});
  const std::vector<GlossaryTerm> few = {{QStringLiteral("Коши"), {QStringLiteral("каши")}, 3},
                                         {QStringLiteral("теорема Ролля"), {}, 1},
                                         {QStringLiteral("Коши-Буняковского"), {}, 0}};
  std::vector<QString> first_25;
  for (int i = 0; i < 25; ++i) first_25.push_back(many[static_cast<std::size_t>(i)].term);
  const struct {
    QString model;
    std::vector<GlossaryTerm> terms;
    std::string name;
    std::vector<QString> values;
  } cases[] = {
      {QStringLiteral("nova-3"),
       few,
       "keyterm",
       {QStringLiteral("Коши"), QStringLiteral("теорема Ролля"), QStringLiteral("Коши-Буняковского")}},
      {QStringLiteral("nova-3"), many, "keyterm", first_25},
      {QStringLiteral("nova-2"), few, "keywords", {QStringLiteral("Коши"), QStringLiteral("Коши-Буняковского")}},
      {QStringLiteral("nova-3"), {}, "keyterm", {}},
  };
  int root = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.toStdString() + " " + std::to_string(c.terms.size()));
    const auto settings =
        testing::make_settings(dir_.file(QStringLiteral("root%1").arg(++root)),
                               {{QStringLiteral("deepgramApiKey"), kKey}, {QStringLiteral("deepgramModel"), c.model}});
    const EngineTools tools = default_engine_tools();
    const std::unique_ptr<TranscriptionEngine> engine = make_engine(QStringLiteral("deepgram"), tools);
    ASSERT_NE(engine, nullptr);
    engine->hear_terms(c.terms);
    const CancelFlag never{false};
    engine->transcribe(audio_path(), *settings, {}, never);
    const RecordedRequest seen = server_.requests().back();
    // The program's own parameters come first, as before.
    EXPECT_TRUE(seen.query.starts_with(
        "model=" + c.model.toStdString() +
        "&detect_language=true&smart_format=true&punctuate=true&diarize=true&paragraphs=true&utterances=true"));
    const QUrlQuery query(QString::fromStdString(seen.query).replace(QLatin1Char('+'), QStringLiteral("%20")));
    std::vector<QString> values;
    for (const QString& value : query.allQueryItemValues(QString::fromStdString(c.name), QUrl::FullyDecoded))
      values.push_back(value);
    EXPECT_EQ(values, c.values);
    // Never the other field.
    EXPECT_FALSE(query.hasQueryItem(c.name == "keyterm" ? QStringLiteral("keywords") : QStringLiteral("keyterm")));
  }
}

}  // namespace glasopis

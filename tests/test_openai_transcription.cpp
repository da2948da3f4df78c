// The Whisper API client against loopback servers that answer the way Groq, OpenAI and
// whisper.cpp's server do: the request, the shapes of their answers, failures, rate limits, and a
// recording sent in pieces.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engines/engine.h"
#include "engines/openai_transcription.h"
#include "platform/tools.h"
#include "service/providers.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"

namespace glasopis {
namespace {

using Json = nlohmann::ordered_json;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;

const QString kKey = QStringLiteral("gsk-test-key-7d2e41b9c0");

// Groq's and OpenAI's verbose_json: words at the top level, bare, the language by its full name.
std::string _groq_reply() {
  return R"({"task":"transcribe","language":"russian","duration":3.2,
    "text":" Привет, мир. Это «проверка»!",
    "segments":[{"id":0,"seek":0,"start":0.0,"end":1.4,"text":" Привет, мир.","tokens":[50365,3451],"temperature":0.0,
                 "avg_logprob":-0.21,"compression_ratio":0.8,"no_speech_prob":0.01},
                {"id":1,"seek":0,"start":1.6,"end":3.1,"text":" Это «проверка»!","tokens":[50445],"temperature":0.0,
                 "avg_logprob":-0.3,"compression_ratio":0.8,"no_speech_prob":0.02}],
    "words":[{"word":"Привет","start":0.1,"end":0.6},{"word":"мир","start":0.7,"end":1.3},
             {"word":"Это","start":1.6,"end":1.9},{"word":"проверка","start":2.0,"end":3.0}],
    "x_groq":{"id":"req_01"}})";
}

// whisper.cpp's server: tokens inside the segments, a token without a leading space continuing
// the word before it, the language probability beside the language.
std::string _server_reply() {
  return R"({"task":"transcribe","language":"english","duration":4.0,"text":" Hello, world.\n It's fine.\n",
    "segments":[{"id":0,"text":" Hello, world.","start":0.0,"end":1.8,"tokens":[1,2,3,4,5],
                 "words":[{"word":" Hello","start":0.1,"end":0.5,"t_dtw":-1,"probability":0.9},
                          {"word":",","start":0.5,"end":0.5,"t_dtw":-1,"probability":0.8},
                          {"word":" wor","start":0.6,"end":0.9,"t_dtw":-1,"probability":0.7},
                          {"word":"ld","start":0.9,"end":1.2,"t_dtw":-1,"probability":0.9},
                          {"word":".","start":1.2,"end":1.3,"t_dtw":-1,"probability":0.9}],
                 "temperature":0.0,"avg_logprob":-0.3,"no_speech_prob":0.01},
                {"id":1,"text":" It's fine.","start":2.0,"end":3.5,"tokens":[6,7,8,9],
                 "words":[{"word":" It","start":2.0,"end":2.2,"t_dtw":-1,"probability":0.9},
                          {"word":"'s","start":2.2,"end":2.4,"t_dtw":-1,"probability":0.9},
                          {"word":" fine","start":2.5,"end":3.2,"t_dtw":-1,"probability":0.9},
                          {"word":".","start":3.2,"end":3.3,"t_dtw":-1,"probability":0.9}],
                 "temperature":0.0,"avg_logprob":-0.2,"no_speech_prob":0.01}],
    "detected_language":"english","detected_language_probability":0.93,"language_probabilities":{"en":0.93}})";
}

Json _word(const char* word, double start, double end, const char* punctuated) {
  return Json{{"word", word}, {"start", start}, {"end", end}, {"punctuated_word", punctuated}};
}

QByteArray _audio_bytes() {
  QByteArray bytes("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
  for (int i = 0; i < 20000; ++i) bytes.append(static_cast<char>((i * 37) % 256));
  return bytes;
}

// Waits recorded instead of slept.
struct RecordedSleeps {
  std::mutex mutex;
  std::vector<double> seconds;
  Sleeper sleeper() {
    return [this](double s) {
      std::lock_guard lock(mutex);
      seconds.push_back(s);
    };
  }
};

class WhisperApi : public ::testing::Test {
 protected:
  TempDir tmp;
  LoopbackServer server{[](const RecordedRequest&) { return LoopbackReply::json(_groq_reply()); }};
  EngineTools tools = default_engine_tools();
  RecordedSleeps sleeps;

  WhisperApi() { testing::write_bytes(audio_path(), _audio_bytes()); }
  QString audio_path() const { return tmp.file(QStringLiteral("job-1-lecture.mp3")); }

  WhisperApiEndpoint groq() const {
    return {QStringLiteral("Groq Whisper"),
            server.base_qurl() + QStringLiteral("/openai/v1"),
            kKey,
            QStringLiteral("whisper-large-v3-turbo"),
            std::nullopt,
            5};
  }
  TranscriptionResult transcribe(const WhisperApiEndpoint& endpoint, const WhisperApiOptions& options,
                                 std::vector<QString>* messages = nullptr) {
    const CancelFlag never{false};
    return transcribe_whisper_api(
        audio_path(), endpoint, tools,
        [messages](const EngineProgress& p) {
          if (messages) messages->push_back(p.message);
        },
        never, options);
  }
  WhisperApiOptions options() {
    WhisperApiOptions o;
    o.sleep = sleeps.sleeper();
    return o;
  }
  // The failure's message; the key never in it.
  QString failure(const WhisperApiEndpoint& endpoint, std::optional<WhisperApiOptions> with = std::nullopt) {
    try {
      transcribe(endpoint, with ? *with : options());
    } catch (const EngineError& e) {
      EXPECT_FALSE(e.message().contains(kKey)) << e.what();
      return e.message();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }
};

}  // namespace

TEST_F(WhisperApi, EachProviderPostsTheMultipartFormToItsAddress) {
  const QString base = server.base_qurl();
  const struct {
    QString provider;
    const char* variable;
    QString variable_value;
    SettingsUpdates settings;
    std::string path;
    std::optional<std::string> authorization;
    std::string model;
  } cases[] = {
      {QStringLiteral("groq_whisper"),
       "GROQ_BASE_URL",
       base + QStringLiteral("/"),
       {{QStringLiteral("groqApiKey"), kKey}},
       "/openai/v1/audio/transcriptions",
       "Bearer " + kKey.toStdString(),
       "whisper-large-v3-turbo"},
      {QStringLiteral("openai_whisper"),
       "OPENAI_BASE_URL",
       base + QStringLiteral("/v1"),
       {{QStringLiteral("openaiApiKey"), kKey}, {QStringLiteral("openaiWhisperModel"), QStringLiteral("whisper-2")}},
       "/v1/audio/transcriptions",
       "Bearer " + kKey.toStdString(),
       "whisper-2"},
      {QStringLiteral("whisper_server"),
       "WHISPER_SERVER_URL",
       QString(),
       {{QStringLiteral("whisperServerUrl"), base + QStringLiteral("/gpu/v1/")}},
       "/gpu/v1/audio/transcriptions",
       std::nullopt,
       "whisper-1"},
  };
  int root = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.toStdString());
    const ScopedEnv variable(c.variable,
                             c.variable_value.isEmpty() ? std::nullopt : std::optional(c.variable_value.toUtf8()));
    const auto settings = testing::make_settings(tmp.file(QStringLiteral("root%1").arg(++root)), c.settings);
    const std::unique_ptr<TranscriptionEngine> engine = make_engine(c.provider, tools);
    ASSERT_NE(engine, nullptr);
    const size_t before = server.request_count();
    const CancelFlag never{false};
    const TranscriptionResult result = engine->transcribe(audio_path(), *settings, {}, never);
    ASSERT_EQ(server.request_count(), before + 1);
    const RecordedRequest request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.header("Authorization"), c.authorization);
    EXPECT_TRUE(request.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
    ASSERT_EQ(request.form_values("file").size(), 1u);
    const auto file =
        std::find_if(request.form.begin(), request.form.end(), [](const auto& f) { return f.name == "file"; });
    EXPECT_EQ(file->filename, "job-1-lecture.mp3");
    EXPECT_EQ(file->content_type, "audio/mpeg");
    EXPECT_EQ(QByteArray::fromStdString(file->content), _audio_bytes());
    EXPECT_EQ(request.form_values("model"), std::vector<std::string>{c.model});
    EXPECT_EQ(request.form_values("response_format"), std::vector<std::string>{"verbose_json"});
    EXPECT_EQ(request.form_values("timestamp_granularities[]"), (std::vector<std::string>{"word", "segment"}));
    // The program fixes no language: Whisper finds it.
    EXPECT_TRUE(request.form_values("language").empty());
    EXPECT_EQ(result.transcript, QStringLiteral("Привет, мир. Это «проверка»!"));
    EXPECT_EQ(result.language, QStringLiteral("ru"));
  }

  // A fixed language goes along.
  WhisperApiEndpoint endpoint = groq();
  endpoint.language = QStringLiteral("ru");
  transcribe(endpoint, options());
  EXPECT_EQ(server.requests().back().form_values("language"), std::vector<std::string>{"ru"});
}

TEST(WhisperApiEndpoints, MissingSettingsSayWhatToEnter) {
  const ScopedEnv no_groq("GROQ_API_KEY", std::nullopt);
  const ScopedEnv no_server("WHISPER_SERVER_URL", std::nullopt);
  TempDir tmp;
  const struct {
    QString provider;
    SettingsUpdates settings;
    QString message;
  } cases[] = {
      {QStringLiteral("groq_whisper"), {}, find_provider(QStringLiteral("groq_whisper"))->setup_hint},
      {QStringLiteral("whisper_server"), {}, find_provider(QStringLiteral("whisper_server"))->setup_hint},
      {QStringLiteral("whisper_server"),
       {{QStringLiteral("whisperServerUrl"), QStringLiteral("gpu-box:8080/v1")}},
       QStringLiteral("Адрес Whisper-сервера должен начинаться с http:// или https://: gpu-box:8080/v1")},
      {QStringLiteral("rev_ai"), {}, QStringLiteral("Провайдер пока не подключен: rev_ai")},
  };
  int root = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    const auto settings = testing::make_settings(tmp.file(QStringLiteral("root%1").arg(++root)), c.settings);
    try {
      whisper_api_endpoint(c.provider, *settings);
      ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(WhisperApiReply, WordsFromEachShapeWithTheirPunctuationAndTheLanguageAsACode) {
  const struct {
    const char* name;
    std::string reply;
    Json words;
    const char* text;
    std::optional<QString> language;
    std::optional<double> probability;
  } cases[] = {
      {"Groq and OpenAI", _groq_reply(),
       Json::array({_word("Привет", 0.1, 0.6, "Привет,"), _word("мир", 0.7, 1.3, "мир."), _word("Это", 1.6, 1.9, "Это"),
                    _word("проверка", 2.0, 3.0, "«проверка»!")}),
       "Привет, мир. Это «проверка»!", QStringLiteral("ru"), std::nullopt},
      {"whisper.cpp's server", _server_reply(),
       Json::array({_word("Hello", 0.1, 0.5, "Hello,"), _word("world", 0.6, 1.3, "world."),
                    _word("It's", 2.0, 2.4, "It's"), _word("fine", 2.5, 3.3, "fine.")}),
       "Hello, world.\n It's fine.", QStringLiteral("en"), 0.93},
      {"segments without words",
       R"({"text":"Раз два, три.","language":"ru","segments":[{"start":1.0,"end":2.1,"text":"Раз два, три."}]})",
       Json::array({_word("Раз", 1.0, 1.3, "Раз"), _word("два", 1.3, 1.7, "два,"), _word("три", 1.7, 2.1, "три.")}),
       "Раз два, три.", QStringLiteral("ru"), std::nullopt},
      {"a word the text spells otherwise", R"({"text":"Их было 20.","words":[{"word":"Их","start":0,"end":0.2},
         {"word":"было","start":0.2,"end":0.5},{"word":"двадцать","start":0.5,"end":1.0}]})",
       Json::array(
           {_word("Их", 0, 0.2, "Их"), _word("было", 0.2, 0.5, "было"), _word("двадцать", 0.5, 1.0, "двадцать")}),
       "Их было 20.", std::nullopt, std::nullopt},
      {"silence", R"({"text":"","language":"english","segments":[]})", Json::array(), "", QStringLiteral("en"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WhisperApiTranscript t = parse_whisper_api_reply(Json::parse(c.reply), QStringLiteral("Сервис"));
    EXPECT_EQ(t.words, c.words) << t.words.dump();
    EXPECT_EQ(t.text, QString::fromUtf8(c.text));
    EXPECT_EQ(t.language, c.language);
    EXPECT_EQ(t.language_probability, c.probability);
  }
}

TEST_F(WhisperApi, FailuresNameTheServiceAndTheStatusAndNeverTheKey) {
  const std::string echo = "{\"error\":{\"message\":\"Invalid API Key " + kKey.toStdString() +
                           "\",\"type\":\"invalid_request_error\",\"code\":\"invalid_api_key\"}}";
  const struct {
    LoopbackReply reply;
    QString expected;
  } cases[] = {
      {LoopbackReply::json(echo, 401),
       QStringLiteral("Groq Whisper ответил ошибкой HTTP 401 Unauthorized. Проверьте ключ в настройках.")},
      {LoopbackReply::text("<html><body>413 Request Entity Too Large</body></html>", 413),
       QStringLiteral(". Файл больше, чем принимает сервис.")},
      {LoopbackReply::json("{\"error\":{\"message\":\"decoder crashed near " + kKey.toStdString() + "\"}}", 500),
       QStringLiteral("Groq Whisper ответил ошибкой HTTP 500 Internal Server Error: decoder crashed near ***")},
      {LoopbackReply::text("<html>bad gateway</html>", 502),
       QStringLiteral("Groq Whisper ответил ошибкой HTTP 502 Bad Gateway.")},
      {LoopbackReply::text("upstream timeout"), QStringLiteral("Groq Whisper прислал ответ не в формате JSON.")},
      {LoopbackReply::json(R"({"id":"x"})"), QStringLiteral("Groq Whisper прислал ответ без транскрибации.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    server.set_handler([&](const RecordedRequest&) { return c.reply; });
    const QString message = failure(groq());
    if (c.expected.startsWith(u'.')) {
      EXPECT_TRUE(message.startsWith(QStringLiteral("Groq Whisper ответил ошибкой HTTP 413 ")))
          << message.toStdString();
      EXPECT_TRUE(message.endsWith(c.expected)) << message.toStdString();
    } else {
      EXPECT_EQ(message, c.expected);
    }
  }
  EXPECT_TRUE(sleeps.seconds.empty());

  // Nobody listening.
  WhisperApiEndpoint closed = groq();
  closed.base_url = QStringLiteral("http://127.0.0.1:9/openai/v1");
  EXPECT_TRUE(failure(closed).startsWith(QStringLiteral("Groq Whisper: Не удалось подключиться к серверу")));
}

TEST_F(WhisperApi, RateLimitsWaitAsTheServiceAsksThreeTriesInAll) {
  const LoopbackReply retry_after = [] {
    LoopbackReply r = LoopbackReply::json(R"({"error":{"message":"Rate limit reached","type":"rate_limit"}})", 429);
    r.headers = {{"retry-after", "2"}};
    return r;
  }();
  const LoopbackReply named_delay = LoopbackReply::json(
      R"({"error":{"message":"Rate limit reached for model whisper-large-v3-turbo. Please try again in 1.5s.","type":"tokens"}})",
      429);
  const LoopbackReply too_long = [] {
    LoopbackReply r = LoopbackReply::json(R"({"error":{"message":"Rate limit reached"}})", 429);
    r.headers = {{"Retry-After", "3600"}};
    return r;
  }();
  const struct {
    const char* name;
    std::vector<LoopbackReply> replies;
    std::vector<double> waits;
    QString failure;  // empty: succeeds
  } cases[] = {
      {"waits, then succeeds", {retry_after, named_delay, LoopbackReply::json(_groq_reply())}, {2.0, 2.5}, QString()},
      {"three 429 in a row",
       {retry_after, retry_after, retry_after},
       {2.0, 2.0},
       QStringLiteral(
           "Groq Whisper ответил ошибкой HTTP 429 Too Many Requests. Превышен лимит запросов, попробуйте позже.")},
      {"a wait of an hour",
       {too_long},
       {},
       QStringLiteral("Groq Whisper: превышен лимит запросов, сервис просит подождать 3600 с. Попробуйте позже.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.seconds.clear();
    std::atomic<size_t> served{0};
    server.set_handler([&](const RecordedRequest&) { return c.replies.at(std::min(served++, c.replies.size() - 1)); });
    std::vector<QString> messages;
    if (c.failure.isEmpty()) {
      const TranscriptionResult result = transcribe(groq(), options(), &messages);
      EXPECT_EQ(result.words.size(), 4u);
      EXPECT_EQ(messages.front(), QStringLiteral("Groq Whisper: превышен лимит запросов, жду 2 с и пробую снова."));
    } else {
      EXPECT_EQ(failure(groq()), c.failure);
    }
    EXPECT_EQ(served.load(), c.replies.size());
    EXPECT_EQ(sleeps.seconds, c.waits);
  }
}

// A recording over the size limit goes in pieces, three requests at a time; the answers are
// joined in the recording's order whatever order they come back in.
TEST_F(WhisperApi, PiecesGoThreeAtATimeAndJoinInOrder) {
  const std::vector<std::pair<double, double>> words = testing::make_word_pattern_mp3(audio_path(), 120.0);
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0;
  int most_in_flight = 0;
  server.set_handler([&](const RecordedRequest& request) {
    const std::string name = request.form.empty() ? std::string() : request.form.front().filename;
    {
      std::unique_lock lock(mutex);
      most_in_flight = std::max(most_in_flight, ++in_flight);
      // Hold the first answers until three requests are in, so that the count shows what the
      // engine allows rather than how quickly the server answered. The wait is only a guard.
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return most_in_flight >= 3; });
    }
    // Later pieces answer first.
    const int number = std::stoi(name.substr(6, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * (6 - std::min(number, 6))));
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    Json reply = {{"text", "номер " + std::to_string(number) + ", кусок."},
                  {"language", "russian"},
                  {"words", Json::array({{{"word", "кусок"}, {"start", 1.0}, {"end", 1.5}}})}};
    return LoopbackReply::json(reply.dump());
  });
  WhisperApiOptions o = options();
  o.max_piece_bytes = 300 * 1000;
  std::vector<QString> messages;
  const TranscriptionResult result = transcribe(groq(), o, &messages);

  const size_t pieces = server.request_count();
  ASSERT_GE(pieces, 4u);
  EXPECT_EQ(most_in_flight, 3);
  QStringList expected_text;
  for (size_t i = 0; i < pieces; ++i) expected_text << QStringLiteral("номер %1, кусок.").arg(i);
  EXPECT_EQ(result.transcript, expected_text.join(u' '));
  ASSERT_EQ(result.words.size(), pieces);
  for (size_t i = 1; i < pieces; ++i) {
    EXPECT_LT(result.words[i - 1]["start"].get<double>(), result.words[i]["start"].get<double>());
    EXPECT_EQ(result.words[i]["punctuated_word"], "кусок.");
  }
  EXPECT_EQ(result.language, QStringLiteral("ru"));
  EXPECT_EQ(messages.back(), QStringLiteral("Groq Whisper: готово частей %1 из %1.").arg(pieces));
  EXPECT_LT(result.words.back()["start"].get<double>(), words.back().second);
  // The pieces' folder is gone.
  EXPECT_EQ(QDir(tmp.path()).entryList({QStringLiteral("pieces-*")}, QDir::Dirs).size(), 0);
}

TEST_F(WhisperApi, AFailedPieceFailsTheJobNamingThePiece) {
  testing::make_word_pattern_mp3(audio_path(), 120.0);
  server.set_handler([](const RecordedRequest& request) {
    const std::string name = request.form.empty() ? std::string() : request.form.front().filename;
    if (name == "piece-002.mp3") return LoopbackReply::text("<html>Request Entity Too Large</html>", 413);
    return LoopbackReply::json(_groq_reply());
  });
  WhisperApiOptions o = options();
  o.max_piece_bytes = 300 * 1000;
  o.pieces_at_once = 1;  // the pieces after the failed one are never sent
  const QString message = failure(groq(), o);
  EXPECT_TRUE(message.startsWith(QStringLiteral("Часть 3 из "))) << message.toStdString();
  EXPECT_TRUE(message.contains(QStringLiteral("): Groq Whisper ответил ошибкой HTTP 413 "))) << message.toStdString();
  EXPECT_TRUE(message.endsWith(QStringLiteral(". Файл больше, чем принимает сервис."))) << message.toStdString();
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(QDir(tmp.path()).entryList({QStringLiteral("pieces-*")}, QDir::Dirs).size(), 0);
}

}  // namespace glasopis

namespace glasopis {

// OpenAI's newer transcription models answer "json" only (OpenAI API reference, "Create
// transcription": for gpt-4o-transcribe and gpt-4o-mini-transcribe the only supported format is
// json, {"text": ..., "usage": ...}), and the diarizing one "diarized_json" with timed segments.
// The request asks for what each model gives; words without times of their own share the piece's
// (or the segment's) time, and the job's message says so.
TEST(WhisperApiModels, AModelWithoutWordTimesSpreadsItsTextAndSaysSo) {
  testing::TempDir tmp;
  const QString audio = tmp.file(QStringLiteral("lecture.mp3"));
  testing::make_sine_media(audio, 4.0);
  const struct {
    const char* model;
    std::string reply;
    std::vector<std::string> format;
    size_t granularities;
  } cases[] = {
      {"gpt-4o-transcribe",
       R"({"text":"Раз два, три четыре.","usage":{"type":"tokens","input_tokens":14,"output_tokens":45,"total_tokens":59}})",
       {"json"},
       0},
      {"gpt-4o-transcribe-diarize",
       R"({"task":"transcribe","duration":4.0,"text":"Раз два, три четыре.","segments":[
           {"type":"transcript.text.segment","id":"seg_001","start":0.0,"end":2.0,"text":"Раз два,","speaker":"A"},
           {"type":"transcript.text.segment","id":"seg_002","start":2.0,"end":4.0,"text":"три четыре.","speaker":"B"}]})",
       {"diarized_json"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string reply = c.reply;
    testing::LoopbackServer server(
        [reply](const testing::RecordedRequest&) { return testing::LoopbackReply::json(reply); });
    const WhisperApiEndpoint endpoint{QStringLiteral("OpenAI Whisper"),
                                      server.base_qurl() + QStringLiteral("/v1"),
                                      QStringLiteral("sk-test-0123456789"),
                                      QString::fromLatin1(c.model),
                                      std::nullopt,
                                      5};
    const CancelFlag never{false};
    const TranscriptionResult result = transcribe_whisper_api(audio, endpoint, default_engine_tools(), {}, never);
    const testing::RecordedRequest request = server.requests().back();
    EXPECT_EQ(request.form_values("response_format"), c.format);
    EXPECT_EQ(request.form_values("timestamp_granularities[]").size(), c.granularities);
    ASSERT_EQ(result.words.size(), 4u) << result.words.dump();
    EXPECT_EQ(result.words[1]["punctuated_word"], "два,");
    EXPECT_DOUBLE_EQ(result.words[0]["start"].get<double>(), 0.0);
    EXPECT_GT(result.words[3]["end"].get<double>(), 3.5);
    EXPECT_LE(result.words[3]["end"].get<double>(), 4.2);
    for (size_t i = 1; i < result.words.size(); ++i) {
      EXPECT_LE(result.words[i - 1]["end"].get<double>(), result.words[i]["start"].get<double>());
    }
    ASSERT_EQ(result.notes.size(), 1);
    EXPECT_TRUE(result.notes.front().startsWith(QStringLiteral("Модель ") + QString::fromLatin1(c.model) +
                                                QStringLiteral(" не даёт времени слов")));
  }
}

}  // namespace glasopis

namespace glasopis {

using testing::LoopbackReply;
using testing::RecordedRequest;
using testing::ScopedEnv;

// Whisper reads the word list from `prompt`: as one sentence, most used first, within the 224
// prompt tokens (held to 224 bytes, whatever the tokenizer); without a list no prompt is sent.
TEST_F(WhisperApi, TheWordListGoesAsThePromptWithinWhispersLimit) {
  std::vector<GlossaryTerm> many;
  // Twenty names of 8 Cyrillic letters: 16 bytes each and 2 for ", ".
  for (int i = 0; i < 20; ++i) many.push_back({QStringLiteral("Лейбниц%1").arg(QChar(u'а' + i)), {}, 20 - i});
  const struct {
    std::vector<GlossaryTerm> terms;
    std::optional<std::string> prompt;
  } cases[] = {
      {{{QStringLiteral("Коши"), {QStringLiteral("каши")}, 2}, {QStringLiteral("теорема Ролля"), {}, 0}},
       "Коши, теорема Ролля."},
      // 1 + 16 + 11 × 18 = 215 bytes; a twelfth name would make 233.
      {many,
       "Лейбница, Лейбницб, Лейбницв, Лейбницг, Лейбницд, Лейбнице, Лейбницж, Лейбницз, Лейбници, Лейбницй, "
       "Лейбницк, Лейбницл."},
      {{}, std::nullopt},
  };
  const auto settings =
      testing::make_settings(tmp.file(QStringLiteral("root-prompt")), {{QStringLiteral("groqApiKey"), kKey}});
  const ScopedEnv variable("GROQ_BASE_URL", server.base_qurl().toUtf8());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terms.size());
    const std::unique_ptr<TranscriptionEngine> engine = make_engine(QStringLiteral("groq_whisper"), tools);
    ASSERT_NE(engine, nullptr);
    engine->hear_terms(c.terms);
    const CancelFlag never{false};
    engine->transcribe(audio_path(), *settings, {}, never);
    const std::vector<std::string> prompt = server.requests().back().form_values("prompt");
    EXPECT_EQ(prompt, c.prompt ? std::vector<std::string>{*c.prompt} : std::vector<std::string>{});
    if (c.prompt) EXPECT_LE(c.prompt->size(), 224u);
  }
}

}  // namespace glasopis

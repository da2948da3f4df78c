// ElevenLabs Scribe, AssemblyAI, Speechmatics, Gladia and Sonix against loopback servers that
// speak each service's documented requests and replies: a whole job through glasopis-cli, the
// service's own failure status, replies that are not JSON, rate limits, stopping a job, the time
// limit, and the key kept out of every text.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "engines/cloud_engines.h"
#include "engines/engine.h"
#include "platform/tools.h"
#include "service/providers.h"
#include "store/storage.h"
#include "support/loopback_server.h"
#include "support/media_fixtures.h"
#include "support/process_fixtures.h"
#include "support/service_fixture.h"
#include "support/temp_root.h"

namespace glasopis {
namespace {

using Json = nlohmann::ordered_json;
using testing::LoopbackReply;
using testing::LoopbackServer;
using testing::RecordedFormField;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;

// The one key every test supplies through settings, headers or the environment; texts, stored jobs
// and the settings file are searched for this exact string, so it has to be too distinctive to
// turn up by chance.
const std::string kKey = "cloud-test-key-5f1c93ae27";

// What the fake service does with the job after it was created.
enum class Mode { success, failed, never_done };

// Each service's replies for one recording, "Привет, мир. Как дела?" spoken by two people, the
// second speaker's label coming first in the service's own order so that numbering by first
// appearance shows.
struct Service {
  // Provider id as make_engine, find_provider and the command line's --provider take it.
  QString provider;
  // Display name that opens every failure message the tests compare, as in name + " ответил
  // ошибкой HTTP 401 …".
  QString name;
  // Environment variable that points the engine at the loopback server instead of the real
  // service.
  const char* url_variable;
  // Environment variable for the key; direct calls clear it so the key can only come from the
  // key_setting value, while the command-line test sets it.
  const char* key_variable;
  // Name of the setting that carries the key in the settings built by testing::make_settings.
  QString key_setting;
  // Header name and the exact value every request must carry; two services send the key bare and
  // two with a "Bearer " prefix.
  std::pair<std::string, std::string> key_header;
  // Engine entry point the fixture calls directly, bypassing make_engine.
  TranscriptionResult (*transcribe)(const QString&, const LocalSettings&, const CloudRun&);
  // The reply to one request; `polls` counts the status requests so far. `other` is a second
  // server that replies may name as an upload address: it must never be asked anything.
  std::function<LoopbackReply(const RecordedRequest&, Mode, int polls, const std::string& other)> answer;
  // The documented requests of a whole run, checked in order.
  std::function<void(const std::vector<RecordedRequest>&)> check_requests;
  // Whether per-word confidence is compared: false where the reply has none, such as ElevenLabs,
  // which carries only logprob, and Sonix.
  bool has_confidence;
  // The job on the service, as a stop deletes it; empty where the service has nothing to delete.
  std::string delete_target;
  // The failure a "failed" status ends in.
  QString failure;
  // The job's messages while it waits.
  std::vector<QString> statuses;
};

// Ten fixed header bytes and then 5000 bytes of the pattern (i * 31) % 256, 5010 bytes in all;
// deterministic, so an upload can be compared byte for byte with the file the fixture constructor
// writes.
QByteArray _audio_bytes() {
  QByteArray bytes("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
  for (int i = 0; i < 5000; ++i) bytes.append(static_cast<char>((i * 31) % 256));
  return bytes;
}

// A 404 naming the method and path, so an unexpected request surfaces in the failure message or in
// a mismatched request check rather than being answered as if valid.
LoopbackReply _not_found(const RecordedRequest& r) {
  return LoopbackReply::json(R"({"error":"no route )" + r.method + " " + r.path + R"("})", 404);
}

// Parses with exceptions disabled, so a body that is not JSON gives a discarded value and fails
// the expectations on it instead of throwing out of the test.
Json _body(const RecordedRequest& r) { return Json::parse(r.body, nullptr, false); }

const RecordedFormField* _field(const RecordedRequest& r, const std::string& name) {
  for (const auto& f : r.form) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// ASSERT_NE returns only from this helper, so a missing field skips the two content checks but the
// calling check goes on; the filename must be the base name of audio_path().
void _expect_audio_field(const RecordedRequest& r, const std::string& name) {
  const RecordedFormField* file = _field(r, name);
  ASSERT_NE(file, nullptr) << name;
  EXPECT_EQ(file->filename, "lecture.mp3");
  EXPECT_EQ(QByteArray::fromStdString(file->content), _audio_bytes());
}

// ---- ElevenLabs Scribe: POST /v1/speech-to-text answers with everything.

std::string _elevenlabs_reply() {
  // Spacing entries and the "(смех)" audio_event sit among the four words and must be dropped,
  // since the common result has four entries; speaker_1 comes first and so must become speaker 0,
  // and "rus" must come out as "ru".
  return R"J({"language_code":"rus","language_probability":0.98,"text":"Привет, мир. Как дела?",
    "words":[{"text":"Привет,","start":0.1,"end":0.5,"type":"word","speaker_id":"speaker_1","logprob":-0.1},
             {"text":" ","start":0.5,"end":0.6,"type":"spacing","speaker_id":"speaker_1"},
             {"text":"мир.","start":0.6,"end":1.0,"type":"word","speaker_id":"speaker_1"},
             {"text":"(смех)","start":1.0,"end":1.4,"type":"audio_event","speaker_id":"speaker_1"},
             {"text":" ","start":1.4,"end":1.5,"type":"spacing","speaker_id":"speaker_0"},
             {"text":"Как","start":1.5,"end":1.8,"type":"word","speaker_id":"speaker_0"},
             {"text":" ","start":1.8,"end":1.9,"type":"spacing","speaker_id":"speaker_0"},
             {"text":"дела?","start":1.9,"end":2.4,"type":"word","speaker_id":"speaker_0"}]})J";
}

// Aggregate initialisation fills the first seven members in declaration order; the rest are set
// below.
Service _elevenlabs() {
  Service s{QStringLiteral("elevenlabs"), QStringLiteral("ElevenLabs Scribe"), "ELEVENLABS_API_URL",
            "ELEVENLABS_API_KEY",         QStringLiteral("elevenlabsApiKey"),  {"xi-api-key", kKey},
            transcribe_elevenlabs};
  // A single synchronous request answers with the whole transcript, so polls and `other` are
  // ignored and never_done behaves like success here.
  s.answer = [](const RecordedRequest& r, Mode mode, int, const std::string&) {
    if (r.method != "POST" || r.path != "/v1/speech-to-text") return _not_found(r);
    // The failure reply nests its reason under detail.message, and the expected failure text
    // quotes that message after the HTTP status.
    if (mode == Mode::failed) {
      return LoopbackReply::json(R"({"detail":{"status":"invalid_audio","message":"The audio file is empty."}})", 400);
    }
    return LoopbackReply::json(_elevenlabs_reply());
  };
  s.check_requests = [](const std::vector<RecordedRequest>& requests) {
    // Exactly one request: no upload step, no polling, no transcript fetch.
    ASSERT_EQ(requests.size(), 1u);
    _expect_audio_field(requests[0], "file");
    // ElevenLabs' API reference (POST /v1/speech-to-text): model_id "scribe_v2".
    EXPECT_EQ(requests[0].form_values("model_id"), std::vector<std::string>{"scribe_v2"});
    EXPECT_EQ(requests[0].form_values("diarize"), std::vector<std::string>{"true"});
    EXPECT_EQ(requests[0].form_values("timestamps_granularity"), std::vector<std::string>{"word"});
  };
  // The reply carries logprob but no confidence, so confidences are not compared.
  s.has_confidence = false;
  s.failure = QStringLiteral("ElevenLabs Scribe ответил ошибкой HTTP 400 Bad Request: The audio file is empty.");
  return s;
}

// ---- AssemblyAI: upload, create, poll.

std::string _assemblyai_done() {
  // Times are in milliseconds here (100 … 2400) against seconds in the common result, so the
  // engine must divide by 1000; speaker "B" appears first and must become 0.
  return R"({"id":"tr-7","status":"completed","text":"Привет, мир. Как дела?","language_code":"ru",
    "language_confidence":0.97,"audio_duration":3,
    "words":[{"text":"Привет,","start":100,"end":500,"confidence":0.91,"speaker":"B"},
             {"text":"мир.","start":600,"end":1000,"confidence":0.92,"speaker":"B"},
             {"text":"Как","start":1500,"end":1800,"confidence":0.93,"speaker":"A"},
             {"text":"дела?","start":1900,"end":2400,"confidence":0.94,"speaker":"A"}]})";
}

// The key goes bare in the authorization header, with no scheme.
Service _assemblyai() {
  Service s{QStringLiteral("assemblyai"), QStringLiteral("AssemblyAI"),       "ASSEMBLYAI_API_URL",
            "ASSEMBLYAI_API_KEY",         QStringLiteral("assemblyaiApiKey"), {"authorization", kKey},
            transcribe_assemblyai};
  // The upload reply names an address on `other`; the engine must pass it on as audio_url and
  // never fetch it, which expect_key_on_every_request checks through other.request_count() being
  // 0.
  s.answer = [](const RecordedRequest& r, Mode mode, int polls, const std::string& other) {
    if (r.method == "POST" && r.path == "/v2/upload")
      return LoopbackReply::json(R"({"upload_url":")" + other + R"(/cdn/up-1"})");
    if (r.method == "POST" && r.path == "/v2/transcript")
      return LoopbackReply::json(R"({"id":"tr-7","status":"queued"})");
    // Deletion is answered so the stop, time-limit and unknown-status tests can end with it.
    if (r.method == "DELETE" && r.path == "/v2/transcript/tr-7") return LoopbackReply::json(R"({"id":"tr-7"})");
    if (r.method != "GET" || r.path != "/v2/transcript/tr-7") return _not_found(r);
    // Status sequence by poll count: 1 queued, 2 processing, 3 done or error; never_done stays
    // queued on every poll.
    if (polls == 1 || mode == Mode::never_done) return LoopbackReply::json(R"({"id":"tr-7","status":"queued"})");
    if (polls == 2) return LoopbackReply::json(R"({"id":"tr-7","status":"processing"})");
    if (mode == Mode::failed) {
      return LoopbackReply::json(R"({"id":"tr-7","status":"error","error":"Audio duration is too short."})");
    }
    return LoopbackReply::json(_assemblyai_done());
  };
  s.check_requests = [](const std::vector<RecordedRequest>& requests) {
    // Five requests: upload, creation, then three status requests, the third of which finishes.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, "/v2/upload");
    // The upload is the raw file as an octet-stream body, not a multipart form.
    EXPECT_EQ(QByteArray::fromStdString(requests[0].body), _audio_bytes());
    EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[1].path, "/v2/transcript");
    const Json body = _body(requests[1]);
    EXPECT_EQ(body["speaker_labels"], true);
    EXPECT_EQ(body["language_detection"], true);
    // Only the ending is compared because the other server's base URL carries a port chosen at run
    // time.
    EXPECT_TRUE(body["audio_url"].get<std::string>().ends_with("/cdn/up-1"));
    // With no model setting neither model field may appear; AssemblyAiSendsTheModelsAsAList covers
    // the field when a model is set.
    EXPECT_FALSE(body.contains("speech_model"));
    EXPECT_FALSE(body.contains("speech_models"));
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(requests[i].method + " " + requests[i].path, "GET /v2/transcript/tr-7");
  };
  s.has_confidence = true;
  // Compared with method, path and "?query" when a query is present, as the stop test builds it.
  s.delete_target = "DELETE /v2/transcript/tr-7";
  s.failure = QStringLiteral("AssemblyAI: распознавание не удалось: Audio duration is too short.");
  // One message per state the job passes through; the final "completed" state adds none, so three
  // messages come from the upload and three polls.
  s.statuses = {QStringLiteral("AssemblyAI: загружаю запись"), QStringLiteral("AssemblyAI: в очереди"),
                QStringLiteral("AssemblyAI: распознает")};
  return s;
}

// ---- Speechmatics: one multipart job, poll, transcript as json-v2.

std::string _speechmatics_transcript() {
  // Punctuation comes as separate results with attaches_to "previous"; the engine must glue ","
  // onto "Привет" for punctuated_word while word stays "Привет". The confidence 1 of punctuation
  // must not replace the word's 0.91, and S2 comes first so it becomes speaker 0.
  return R"({"format":"2.9","job":{"id":"sm-3"},
    "metadata":{"transcription_config":{"language":"auto","diarization":"speaker"}},
    "results":[
      {"type":"word","start_time":0.1,"end_time":0.5,"alternatives":[{"content":"Привет","confidence":0.91,"language":"ru","speaker":"S2"}]},
      {"type":"punctuation","start_time":0.5,"end_time":0.5,"attaches_to":"previous","is_eos":false,"alternatives":[{"content":",","confidence":1,"language":"ru","speaker":"S2"}]},
      {"type":"word","start_time":0.6,"end_time":1.0,"alternatives":[{"content":"мир","confidence":0.92,"language":"ru","speaker":"S2"}]},
      {"type":"punctuation","start_time":1.0,"end_time":1.0,"attaches_to":"previous","is_eos":true,"alternatives":[{"content":".","confidence":1,"language":"ru","speaker":"S2"}]},
      {"type":"word","start_time":1.5,"end_time":1.8,"alternatives":[{"content":"Как","confidence":0.93,"language":"ru","speaker":"S1"}]},
      {"type":"word","start_time":1.9,"end_time":2.4,"alternatives":[{"content":"дела","confidence":0.94,"language":"ru","speaker":"S1"}]},
      {"type":"punctuation","start_time":2.4,"end_time":2.4,"attaches_to":"previous","is_eos":true,"alternatives":[{"content":"?","confidence":1,"language":"ru","speaker":"S1"}]}]})";
}

Service _speechmatics() {
  Service s{QStringLiteral("speechmatics"), QStringLiteral("Speechmatics"),       "SPEECHMATICS_API_URL",
            "SPEECHMATICS_API_KEY",         QStringLiteral("speechmaticsApiKey"), {"Authorization", "Bearer " + kKey},
            transcribe_speechmatics};
  // Creation answers 201 with the job id, and the transcript is a separate GET from the status;
  // the first two polls report running, and the third reports done or rejected.
  s.answer = [](const RecordedRequest& r, Mode mode, int polls, const std::string&) {
    if (r.method == "POST" && r.path == "/v2/jobs") return LoopbackReply::json(R"({"id":"sm-3"})", 201);
    if (r.method == "DELETE" && r.path == "/v2/jobs/sm-3")
      return LoopbackReply::json(R"({"job":{"id":"sm-3","status":"deleted"}})");
    if (r.method == "GET" && r.path == "/v2/jobs/sm-3/transcript")
      return LoopbackReply::json(_speechmatics_transcript());
    // The plain job path is tested last because the transcript GET shares its prefix and was
    // already answered above.
    if (r.method != "GET" || r.path != "/v2/jobs/sm-3") return _not_found(r);
    if (polls < 3 || mode == Mode::never_done)
      return LoopbackReply::json(R"({"job":{"id":"sm-3","status":"running"}})");
    if (mode == Mode::failed) {
      return LoopbackReply::json(
          R"({"job":{"id":"sm-3","status":"rejected","errors":[{"timestamp":"2026-12-17T00:00:00Z","message":"unsupported file format"}]}})");
    }
    return LoopbackReply::json(R"({"job":{"id":"sm-3","status":"done","duration":3}})");
  };
  s.check_requests = [](const std::vector<RecordedRequest>& requests) {
    // Creation, three status requests and the transcript fetch, which must ask for format=json-v2.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, "/v2/jobs");
    _expect_audio_field(requests[0], "data_file");
    // The transcription config goes as one form field of JSON text next to the audio, not as a
    // separate request.
    const std::vector<std::string> config = requests[0].form_values("config");
    ASSERT_EQ(config.size(), 1u);
    const Json c = Json::parse(config[0]);
    EXPECT_EQ(c["type"], "transcription");
    EXPECT_EQ(c["transcription_config"]["language"], "auto");
    EXPECT_EQ(c["transcription_config"]["diarization"], "speaker");
    EXPECT_EQ(c["transcription_config"]["operating_point"], "enhanced");
    // docs.speechmatics.com, batch language identification: expected_languages limits the choice,
    // low_confidence_action "allow" transcribes a recording the service is unsure of.
    EXPECT_EQ(c["language_identification_config"],
              Json::parse(R"({"low_confidence_action":"allow","expected_languages":["ru","en"]})"));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].method + " " + requests[i].path, "GET /v2/jobs/sm-3");
    EXPECT_EQ(requests[4].path, "/v2/jobs/sm-3/transcript");
    EXPECT_EQ(requests[4].query, "format=json-v2");
  };
  s.has_confidence = true;
  // The deletion must carry force=true, so the stop test compares the query as well.
  s.delete_target = "DELETE /v2/jobs/sm-3?force=true";
  s.failure = QStringLiteral("Speechmatics: распознавание не удалось: unsupported file format");
  // Only two messages though three polls are made: polls 1 and 2 both report running, and the test
  // at EachService… proves a repeated state adds no second message.
  s.statuses = {QStringLiteral("Speechmatics: загружаю запись"), QStringLiteral("Speechmatics: распознает")};
  return s;
}

// ---- Gladia: upload, pre-recorded job, poll.

std::string _gladia_done() {
  // Utterances group the words by integer speaker, speaker 1 first, so it must become 0; words
  // carry leading spaces (" мир.") that must be trimmed before punctuation is stripped for the
  // bare word.
  return R"({"id":"gl-5","status":"done","result":{"metadata":{"audio_duration":3},
    "transcription":{"full_transcript":"Привет, мир. Как дела?","languages":["ru"],
      "utterances":[{"start":0.1,"end":1.0,"speaker":1,"channel":0,"language":"ru","text":"Привет, мир.","confidence":0.9,
                     "words":[{"word":"Привет,","start":0.1,"end":0.5,"confidence":0.91},{"word":" мир.","start":0.6,"end":1.0,"confidence":0.92}]},
                    {"start":1.5,"end":2.4,"speaker":0,"channel":0,"language":"ru","text":"Как дела?","confidence":0.9,
                     "words":[{"word":" Как","start":1.5,"end":1.8,"confidence":0.93},{"word":" дела?","start":1.9,"end":2.4,"confidence":0.94}]}]}}})";
}

// Gladia's key header; every request, the deletion included, must carry it.
Service _gladia() {
  Service s{QStringLiteral("gladia"),       QStringLiteral("Gladia"), "GLADIA_API_URL", "GLADIA_API_KEY",
            QStringLiteral("gladiaApiKey"), {"x-gladia-key", kKey},   transcribe_gladia};
  // Both the upload's audio_url and the creation's result_url point at `other`; the engine must
  // poll its own server's /v2/pre-recorded/gl-5, since other must receive nothing.
  s.answer = [](const RecordedRequest& r, Mode mode, int polls, const std::string& other) {
    if (r.method == "POST" && r.path == "/v2/upload") {
      return LoopbackReply::json(R"({"audio_url":")" + other +
                                 R"(/file/636c","audio_metadata":{"id":"636c","filename":"lecture.mp3"}})");
    }
    if (r.method == "POST" && r.path == "/v2/pre-recorded") {
      return LoopbackReply::json(R"({"id":"gl-5","result_url":")" + other + R"(/v2/pre-recorded/gl-5"})", 201);
    }
    // Deletion answers 202 with an empty, non-JSON body, which the stop tests must accept as
    // success.
    if (r.method == "DELETE" && r.path == "/v2/pre-recorded/gl-5") return LoopbackReply::text("", 202);
    if (r.method != "GET" || r.path != "/v2/pre-recorded/gl-5") return _not_found(r);
    if (polls == 1 || mode == Mode::never_done) return LoopbackReply::json(R"({"id":"gl-5","status":"queued"})");
    if (polls == 2) return LoopbackReply::json(R"({"id":"gl-5","status":"processing"})");
    // A failure with only a numeric error_code; the expected failure text renders it as "код 422".
    if (mode == Mode::failed) return LoopbackReply::json(R"({"id":"gl-5","status":"error","error_code":422})");
    return LoopbackReply::json(_gladia_done());
  };
  s.check_requests = [](const std::vector<RecordedRequest>& requests) {
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, "/v2/upload");
    _expect_audio_field(requests[0], "audio");
    EXPECT_EQ(requests[1].path, "/v2/pre-recorded");
    // Job creation is a JSON body here, unlike the multipart uploads.
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    const Json body = _body(requests[1]);
    EXPECT_TRUE(body["audio_url"].get<std::string>().ends_with("/file/636c"));
    EXPECT_EQ(body["diarization"], true);
    // docs.gladia.io, pre-recorded recommended parameters: an empty language list is detection.
    EXPECT_FALSE(body.contains("detect_language"));
    // An empty language list with code_switching off is what the request must send for detection.
    EXPECT_EQ(body["language_config"], Json::parse(R"({"languages":[],"code_switching":false})"));
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(requests[i].method + " " + requests[i].path, "GET /v2/pre-recorded/gl-5");
  };
  s.has_confidence = true;
  s.delete_target = "DELETE /v2/pre-recorded/gl-5";
  s.failure = QStringLiteral("Gladia: распознавание не удалось: код 422");
  s.statuses = {QStringLiteral("Gladia: загружаю запись"), QStringLiteral("Gladia: в очереди"),
                QStringLiteral("Gladia: распознает")};
  return s;
}

// ---- Sonix: new media with its language, poll, transcript.json.

std::string _sonix_transcript() {
  // Words are grouped by speaker label, "Speaker 2" first, so it must become 0; the zero-length "
  // " word must be dropped to leave four words. The reply carries no language, yet the common
  // result still expects "ru".
  return R"({"name":"lecture.mp3","transcript":[
    {"speaker":"Speaker 2","words":[{"text":"Привет,","start_time":0.1,"end_time":0.5},{"text":" мир.","start_time":0.6,"end_time":1.0}]},
    {"speaker":"Speaker 1","words":[{"text":" Как","start_time":1.5,"end_time":1.8},{"text":" ","start_time":1.8,"end_time":1.8},
                                    {"text":"дела?","start_time":1.9,"end_time":2.4}]}]})";
}

Service _sonix() {
  Service s{QStringLiteral("sonix"), QStringLiteral("Sonix"),       "SONIX_API_URL",
            "SONIX_API_KEY",         QStringLiteral("sonixApiKey"), {"Authorization", "Bearer " + kKey},
            transcribe_sonix};
  // Creation both uploads and starts the job; the status path then goes preparing, transcribing,
  // then completed or failed on poll 3.
  s.answer = [](const RecordedRequest& r, Mode mode, int polls, const std::string&) {
    if (r.method == "POST" && r.path == "/v1/media")
      return LoopbackReply::json(R"({"id":"sx-9","status":"preparing"})");
    // Deletion answers 200 with an empty text body.
    if (r.method == "DELETE" && r.path == "/v1/media/sx-9") return LoopbackReply::text("", 200);
    if (r.method == "GET" && r.path == "/v1/media/sx-9/transcript.json")
      return LoopbackReply::json(_sonix_transcript());
    if (r.method != "GET" || r.path != "/v1/media/sx-9") return _not_found(r);
    if (polls == 1 || mode == Mode::never_done) return LoopbackReply::json(R"({"id":"sx-9","status":"preparing"})");
    if (polls == 2) return LoopbackReply::json(R"({"id":"sx-9","status":"transcribing"})");
    // No reason is given, so the failure text quotes the bare status "failed".
    if (mode == Mode::failed) return LoopbackReply::json(R"({"id":"sx-9","status":"failed"})");
    return LoopbackReply::json(R"({"id":"sx-9","status":"completed","duration":3})");
  };
  s.check_requests = [](const std::vector<RecordedRequest>& requests) {
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].path, "/v1/media");
    _expect_audio_field(requests[0], "file");
    // The language goes with the upload, and name is the file's base name.
    EXPECT_EQ(requests[0].form_values("language"), std::vector<std::string>{"ru"});
    EXPECT_EQ(requests[0].form_values("name"), std::vector<std::string>{"lecture.mp3"});
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].method + " " + requests[i].path, "GET /v1/media/sx-9");
    EXPECT_EQ(requests[4].path, "/v1/media/sx-9/transcript.json");
  };
  s.has_confidence = false;
  s.delete_target = "DELETE /v1/media/sx-9";
  s.failure = QStringLiteral("Sonix: распознавание не удалось: failed");
  s.statuses = {QStringLiteral("Sonix: загружаю запись"), QStringLiteral("Sonix: готовит запись"),
                QStringLiteral("Sonix: распознает")};
  return s;
}

// Fresh Service values on every call in a fixed order; the tests that pick a service by position,
// such as the ElevenLabs-only shortcuts, rely on nothing but the provider field.
std::vector<Service> _services() { return {_elevenlabs(), _assemblyai(), _speechmatics(), _gladia(), _sonix()}; }

// The words every service's reply comes to.
void _expect_common_result(const Service& s, const Json& words, const QString& transcript,
                           const std::optional<QString>& language) {
  // The normalised form every reply must reach: times in seconds, bare words without punctuation,
  // and speakers numbered 0, 1 by first appearance, whatever label the service used.
  const struct {
    const char* word;
    const char* punctuated;
    double start;
    double end;
    double confidence;
    int speaker;
  } expected[] = {{"Привет", "Привет,", 0.1, 0.5, 0.91, 0},
                  {"мир", "мир.", 0.6, 1.0, 0.92, 0},
                  {"Как", "Как", 1.5, 1.8, 0.93, 1},
                  {"дела", "дела?", 1.9, 2.4, 0.94, 1}};
  // ASSERT stops before indexing past a short array, and the dump shows what arrived.
  ASSERT_EQ(words.size(), std::size(expected)) << words.dump();
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Json& w = words[i];
    EXPECT_EQ(w["word"], expected[i].word);
    EXPECT_EQ(w["punctuated_word"], expected[i].punctuated);
    EXPECT_DOUBLE_EQ(w["start"].get<double>(), expected[i].start);
    EXPECT_DOUBLE_EQ(w["end"].get<double>(), expected[i].end);
    EXPECT_EQ(w["speaker"], expected[i].speaker);
    // Confidence is compared only for services whose reply carries it; the others may leave the
    // member out.
    if (s.has_confidence) {
      EXPECT_DOUBLE_EQ(w["confidence"].get<double>(), expected[i].confidence);
    }
  }
  EXPECT_EQ(transcript, QStringLiteral("Привет, мир. Как дела?"));
  // The optional must hold "ru": three-letter and missing replies are both compared after the
  // engine's conversion.
  EXPECT_EQ(language, QStringLiteral("ru"));
}

// One loopback server playing whichever service the test points at, and a second one that
// replies name as an upload address.
class CloudEngines : public ::testing::Test {
 protected:
  // Temporary directory holding the audio file, the settings roots and any pieces folders.
  TempDir tmp;
  // Never given a handler: it exists only so replies can name an address on it, and
  // expect_key_on_every_request asserts it received nothing.
  LoopbackServer other;
  LoopbackServer server;
  // Serialises the handlers, which run on the server's side, with their shared counters.
  std::mutex mutex;
  // Status requests since the last serve(); answer() decides the job's state from it.
  int polls = 0;
  std::vector<RecordedRequest> seen;
  std::vector<double> waits;
  // Progress messages in the order the engine reported them.
  std::vector<QString> messages;
  // Shared stop flag handed to every CloudRun; the stop test sets it from inside a sleep.
  CancelFlag cancel{false};
  EngineTools tools = default_engine_tools();

  // Writes the 5010 test bytes before each test so every service uploads the same file.
  CloudEngines() { testing::write_bytes(audio_path(), _audio_bytes()); }
  QString audio_path() const { return tmp.file(QStringLiteral("lecture.mp3")); }

  // Serves `s` in `mode`; `before` may answer a request first (a failure, a rate limit).
  void serve(const Service& s, Mode mode, std::function<std::optional<LoopbackReply>(size_t request)> before = {}) {
    // Reset so each service's first status request is poll 1 even when several services run in one
    // test.
    polls = 0;
    // The service and callback are captured by value, so the handler stays valid after the
    // caller's loop variable goes away.
    server.set_handler([this, s, mode, before](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      // Server requests accumulate over the whole test, so `before` callbacks compare this index
      // with a `first` recorded before serve().
      const size_t index = server.request_count() - 1;
      if (before) {
        // A request answered by `before` returns before the poll count, so a replaced reply does
        // not advance the job's state.
        if (std::optional<LoopbackReply> reply = before(index)) return *reply;
      }
      // Status requests are the GETs that are not transcript fetches: "/transcript" for
      // Speechmatics and ".json" for Sonix; counting fetches too would push answer() past poll 3.
      if (r.method == "GET" && !r.path.ends_with("transcript") && !r.path.ends_with(".json")) ++polls;
      return s.answer(r, mode, polls, other.base_url());
    });
  }

  TranscriptionResult transcribe(const Service& s, CloudTiming timing = {}) {
    // Points the engine at the loopback server and clears the key variable, so the key can come
    // only from the settings below.
    const ScopedEnv url(s.url_variable, server.base_qurl().toUtf8());
    const ScopedEnv key(s.key_variable, std::nullopt);
    const auto settings =
        testing::make_settings(tmp.file(QStringLiteral("root")), {{s.key_setting, QString::fromStdString(kKey)}});
    // Unless the caller brought its own sleep, waits are recorded instead of slept, so poll
    // intervals and retry delays take no time and can be compared.
    if (!timing.sleep) timing.sleep = [this](double seconds) { waits.push_back(seconds); };
    // CloudRun fields in order: HTTP client, stop flag, progress callback, timing.
    const CloudRun run{tools.http, cancel, [this](const EngineProgress& p) { messages.push_back(p.message); }, timing};
    return s.transcribe(audio_path(), *settings, run);
  }

  // The failure's message; the key never in it.
  QString failure(const Service& s, CloudTiming timing = {}) {
    // Any glasopis Error counts; its message is returned for exact comparison after checking it
    // does not contain the key.
    try {
      transcribe(s, std::move(timing));
    } catch (const Error& e) {
      EXPECT_FALSE(e.message().contains(QString::fromStdString(kKey))) << e.what();
      return e.message();
    }
    // No exception at all is a failure, and the empty string returned also fails the caller's
    // comparison.
    ADD_FAILURE() << "no failure";
    return {};
  }

  // Every request of a run, status requests and deletions included, must carry the exact header
  // value.
  void expect_key_on_every_request(const Service& s, const std::vector<RecordedRequest>& requests) {
    for (const RecordedRequest& r : requests) {
      EXPECT_EQ(r.header(s.key_header.first), s.key_header.second) << r.method << " " << r.path;
    }
    // The upload and result addresses named on `other` must never have been followed.
    EXPECT_EQ(other.request_count(), 0u);
  }
};

}  // namespace

// Runs the five services in turn on one server, so each pass must slice off the earlier passes'
// requests.
TEST_F(CloudEngines, EachServiceGivesTheCommonResultFromItsDocumentedExchange) {
  for (const Service& s : _services()) {
    SCOPED_TRACE(s.name.toStdString());
    // Recorded before serve() so the slice at erase() starts at this service's first request.
    const size_t before = server.request_count();
    serve(s, Mode::success);
    messages.clear();
    waits.clear();
    // Default CloudTiming, so the recorded waits show the default poll interval.
    const TranscriptionResult result = transcribe(s);
    _expect_common_result(s, result.words, result.transcript, result.language);
    std::vector<RecordedRequest> requests = server.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    s.check_requests(requests);
    expect_key_on_every_request(s, requests);
    // Two waits of the poll interval between three status requests.
    EXPECT_EQ(waits, s.statuses.empty() ? std::vector<double>{} : std::vector<double>({3.0, 3.0}));
    if (!s.statuses.empty()) {
      EXPECT_EQ(messages, s.statuses);
    }
  }
}

// ElevenLabs-only: the reply's 0.98 must reach language_probability unchanged.
TEST_F(CloudEngines, ElevenLabsKeepsItsLanguageProbabilityAndNamesLanguagesByThreeLetters) {
  serve(_elevenlabs(), Mode::success);
  const TranscriptionResult result = transcribe(_elevenlabs());
  EXPECT_EQ(result.language_probability, 0.98);
  const struct {
    const char* given;
    std::optional<QString> code;
  } cases[] = {{"rus", QStringLiteral("ru")},
               {"eng", QStringLiteral("en")},
               {"en_us", QStringLiteral("en")},
               {"pt-BR", QStringLiteral("pt")},
               {"Russian", QStringLiteral("ru")},
               {"ru", QStringLiteral("ru")},
               {"", std::nullopt},
               {"xyz", QStringLiteral("xyz")}};
  // iso_language_code maps three-letter codes and English names to two letters, cuts region
  // suffixes after "_" or "-", gives nullopt for an empty string and returns an unknown code
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(iso_language_code(QString::fromUtf8(c.given)), c.code) << c.given;
}

// Each service's "failed" mode must end in exactly its failure text, with the service's own
// reason.
TEST_F(CloudEngines, TheServicesFailureStatusEndsTheJobWithItsReason) {
  for (const Service& s : _services()) {
    SCOPED_TRACE(s.name.toStdString());
    serve(s, Mode::failed);
    EXPECT_EQ(failure(s), s.failure);
  }
}

TEST_F(CloudEngines, FailedRequestsNameTheServiceAndNeverTheKey) {
  // A 401 body that echoes the key, so the check inside failure() shows the key is not passed
  // through.
  const std::string echo = R"({"error":"Invalid API key )" + kKey + R"("})";
  const struct {
    const char* name;
    LoopbackReply reply;
    // Expected endings: the 401 message replaces the body with a hint, while the 503 body is
    // quoted with the key masked as ***.
    QString ending;  // after the service's name
  } cases[] = {
      {"not JSON", LoopbackReply::text("<html>Gateway</html>"), QStringLiteral(" прислал ответ не в формате JSON.")},
      {"401", LoopbackReply::json(echo, 401),
       QStringLiteral(" ответил ошибкой HTTP 401 Unauthorized. Проверьте ключ в настройках.")},
      {"503", LoopbackReply::json(R"({"error":"overloaded near )" + kKey + R"("})", 503),
       QStringLiteral(" ответил ошибкой HTTP 503 Service Unavailable: overloaded near ***")},
  };
  for (const Service& s : _services()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(s.name.toStdString() + ": " + c.name);
      // The first request for the ones that fail at once; the reply to a status request for "not JSON".
      const size_t at = std::string(c.name) == "not JSON" && !s.statuses.empty() ? 2 : 0;
      // Server indices are cumulative across all services and cases, so the target index is offset
      // by this count.
      const size_t first = server.request_count();
      // The case is captured by reference; it outlives the failure() call below.
      serve(s, Mode::success, [&, at, first](size_t index) -> std::optional<LoopbackReply> {
        if (index == first + at) return c.reply;
        return std::nullopt;
      });
      EXPECT_EQ(failure(s), s.name + c.ending);
    }
  }
}

// Every service must honour retry-after: 2, retry up to three attempts in all, and report the 429
// with its own text.
TEST_F(CloudEngines, RateLimitsWaitAsAskedThreeTriesInAll) {
  LoopbackReply limited = LoopbackReply::json(R"({"error":"Too many requests"})", 429);
  limited.headers = {{"retry-after", "2"}};
  for (const Service& s : _services()) {
    SCOPED_TRACE(s.name.toStdString());
    // Once: the request goes again after the wait and the job finishes.
    size_t first = server.request_count();
    serve(s, Mode::success, [&, first](size_t index) -> std::optional<LoopbackReply> {
      if (index == first) return limited;
      return std::nullopt;
    });
    waits.clear();
    const TranscriptionResult result = transcribe(s);
    EXPECT_EQ(result.words.size(), 4u);
    ASSERT_FALSE(waits.empty());
    // The retry wait comes before any poll wait, so the first recorded wait is the 2 s asked for,
    // not the poll interval.
    EXPECT_EQ(waits.front(), 2.0);

    // Three times: the job fails.
    first = server.request_count();
    // Second scenario: every request is limited, so no attempt succeeds.
    serve(s, Mode::success, [&](size_t) -> std::optional<LoopbackReply> { return limited; });
    waits.clear();
    EXPECT_EQ(failure(s),
              s.name + QStringLiteral(
                           " ответил ошибкой HTTP 429 Too Many Requests. Превышен лимит запросов, попробуйте позже."));
    // Three attempts and no fourth, with two 2 s waits between them.
    EXPECT_EQ(server.request_count() - first, 3u);
    EXPECT_EQ(waits, (std::vector<double>{2.0, 2.0}));
  }
}

// ElevenLabs is skipped: it has no job to delete, and with its single request there is no polling
// to stop.
TEST_F(CloudEngines, AStopEndsThePollingAndDeletesTheRemoteJob) {
  for (const Service& s : _services()) {
    if (s.delete_target.empty()) continue;
    SCOPED_TRACE(s.name.toStdString());
    serve(s, Mode::never_done);
    // Reset because the previous service's run left the flag set.
    cancel = false;
    CloudTiming timing;
    int waited = 0;
    // The stop comes during the second wait: poll 1, wait, poll 2, wait with the flag set, so
    // exactly two status GETs precede the deletion.
    timing.sleep = [&](double) {
      if (++waited == 2) cancel = true;
    };
    const size_t first = server.request_count();
    EXPECT_EQ(failure(s, timing), QStringLiteral("Остановлено пользователем."));
    // The deletion must be the last request and still carry the key header, though it is sent
    // after the stop.
    const RecordedRequest last = server.requests().back();
    EXPECT_EQ(last.method + " " + last.path + (last.query.empty() ? "" : "?" + last.query), s.delete_target);
    EXPECT_EQ(last.header(s.key_header.first), s.key_header.second);
    // Nothing after the stop but the deletion.
    size_t status_requests = 0;
    // Counts GETs since this service started; a third would mean polling went on after the stop.
    for (size_t i = first; i < server.request_count(); ++i) status_requests += server.requests()[i].method == "GET";
    EXPECT_EQ(status_requests, 2u);
  }
  cancel = false;
}

// Skips ElevenLabs, which never polls, as the stop test does.
TEST_F(CloudEngines, AJobUnfinishedAtTheTimeLimitFailsAndIsDeleted) {
  for (const Service& s : _services()) {
    if (s.delete_target.empty()) continue;
    SCOPED_TRACE(s.name.toStdString());
    serve(s, Mode::never_done);
    waits.clear();
    CloudTiming timing;
    // A 4 h limit with hourly polls; since sleep only records, the limit is reached without
    // waiting.
    timing.time_limit_seconds = 4 * 3600.0;
    timing.poll_seconds = 3600.0;
    EXPECT_EQ(failure(s, timing),
              s.name + QStringLiteral(" не закончил распознавание за 4 ч. Задание на сервисе удалено."));
    // Four waits of 3600 s make up the 4 h limit that the failure text names.
    EXPECT_EQ(waits.size(), 4u);
    const RecordedRequest last = server.requests().back();
    // The job is deleted on the service once the limit is passed.
    EXPECT_EQ(last.method, "DELETE");
  }
}

TEST_F(CloudEngines, AMissingKeySaysWhatToEnter) {
  for (const Service& s : _services()) {
    SCOPED_TRACE(s.name.toStdString());
    // No key in the environment and none in the fresh settings under empty-root.
    const ScopedEnv key(s.key_variable, std::nullopt);
    const auto settings = testing::make_settings(tmp.file(QStringLiteral("empty-root")));
    // Goes through make_engine and the generic TranscriptionEngine interface, not the direct
    // function, so the provider registry's setup_hint is what the user sees.
    const std::unique_ptr<TranscriptionEngine> engine = make_engine(s.provider, tools);
    ASSERT_NE(engine, nullptr);
    try {
      // Empty options and the fixture's stop flag; the call must throw before any request.
      engine->transcribe(audio_path(), *settings, {}, cancel);
      ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), find_provider(s.provider)->setup_hint);
    }
  }
  // No service was ever served, and no engine may have reached the server without a key.
  EXPECT_EQ(server.request_count(), 0u);
}

// The whole job as a user runs it: glasopis-cli with the key and the address in the environment,
// the words, speakers and language stored, the key in no stored text; then a refused key.
TEST_F(CloudEngines, AJobRunsToDoneThroughTheCommandLineAndKeepsNoKey) {
  // A one-second sine recording: the loopback replies are fixed, so the audio content does not
  // matter here.
  const QString media = tmp.file(QStringLiteral("in/talk.wav"));
  QDir().mkpath(tmp.file(QStringLiteral("in")));
  testing::make_sine_media(media, 1.0);
  const QString key = QString::fromStdString(kKey);
  // Each service gets its own data root, so jobs and settings of different services never mix.
  int root_number = 0;
  for (const Service& s : _services()) {
    SCOPED_TRACE(s.name.toStdString());
    const QString root = tmp.file(QStringLiteral("cli-root-%1").arg(++root_number));
    // One command-line run; `refuse` answers every request with a 401 that echoes the key.
    const auto run = [&](bool refuse) {
      serve(s, Mode::success, [&, refuse](size_t) -> std::optional<LoopbackReply> {
        if (refuse) return LoopbackReply::json(R"({"error":"Invalid API key )" + kKey + R"("})", 401);
        return std::nullopt;
      });
      QProcess cli;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      // The command line finds its data root, the service address and the key in the environment;
      // TEXT_AI_PROVIDER is set to local_template.
      env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root);
      env.insert(QString::fromLatin1(s.url_variable), server.base_qurl());
      env.insert(QString::fromLatin1(s.key_variable), key);
      env.insert(QStringLiteral("TEXT_AI_PROVIDER"), QStringLiteral("local_template"));
      cli.setProcessEnvironment(env);
      cli.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis-cli"),
                {QStringLiteral("add"), QStringLiteral("--provider"), s.provider, media});
      // Two minutes at most for the whole run.
      EXPECT_TRUE(cli.waitForFinished(120000));
      const QByteArray out = glasopis::testing::console_text(cli.readAllStandardOutput());
      const QByteArray err = glasopis::testing::console_text(cli.readAllStandardError());
      // Neither stream may show the key, not even after the refusing reply echoed it.
      EXPECT_FALSE(out.contains(kKey.c_str())) << out.toStdString();
      EXPECT_FALSE(err.contains(kKey.c_str())) << err.toStdString();
      // Exit status 0 for success, non-zero for the refusal.
      EXPECT_EQ(cli.exitCode() == 0, !refuse) << out.toStdString() << err.toStdString();
      // The first line of standard output is taken as the job id in both runs, and the job is read
      // back from the root's SQLite store.
      return LocalJobStore(root + QStringLiteral("/data/local-transcriber.sqlite"))
          .get_job(QString::fromUtf8(out).section(u'\n', 0, 0));
    };

    const LocalJob done = run(false);
    EXPECT_EQ(done.status, QStringLiteral("done"));
    EXPECT_EQ(done.provider, s.provider);
    _expect_common_result(s, done.words(), done.transcript, done.language);
    // The speakers output must hold the second speaker's sentence, showing the speaker split
    // reached the stored outputs.
    EXPECT_TRUE(done.outputs[u"speakers"].contains(QStringLiteral("Как дела?")))
        << done.outputs[u"speakers"].toStdString();

    // Same root, so this job is stored alongside the first one.
    const LocalJob refused = run(true);
    EXPECT_EQ(refused.status, QStringLiteral("error"));
    EXPECT_EQ(refused.error,
              s.name + QStringLiteral(" ответил ошибкой HTTP 401 Unauthorized. Проверьте ключ в настройках."));
    // Every stored text of both jobs, the error and message of the refused one included.
    for (const LocalJob& job : {done, refused}) {
      for (const QString& text :
           {job.transcript, job.words_json, job.error.value_or(QString()), job.message.value_or(QString()),
            job.outputs[u"speakers"], job.outputs[u"subtitles"]}) {
        EXPECT_FALSE(text.contains(key));
      }
    }
    // Nor in the settings file.
    QFile settings_file(root + QStringLiteral("/data/settings.json"));
    // The settings file may not exist when the key came only from the environment; it is checked
    // only if present.
    if (settings_file.open(QIODevice::ReadOnly)) {
      EXPECT_FALSE(settings_file.readAll().contains(kKey.c_str()));
    }
  }
}

// A job whose service answers with a status the client does not know (a new one, none at all, a
// reply that is no object) is given up after a few polls and deleted there, instead of being polled
// for four hours.
TEST_F(CloudEngines, UnknownStatusRepliesFailTheJobAfterAFewPolls) {
  // One reply carries both a top-level status and job.status so it is unknown to every service's
  // reader, whichever of the two it looks at.
  const struct {
    const char* name;
    std::string reply;
    QString told;
  } replies[] = {
      {"new status", R"({"id":"x","status":"paused","job":{"id":"x","status":"paused"}})",
       QStringLiteral("состояние «paused»")},
      {"no status", R"({"id":"x"})", QStringLiteral("без состояния")},
      {"a list", R"([1,2,3])", QStringLiteral("без состояния")},
  };
  for (const Service& s : _services()) {
    // Only services that poll; ElevenLabs has no status request.
    if (s.statuses.empty()) continue;
    for (const auto& r : replies) {
      SCOPED_TRACE(s.name.toStdString() + ": " + r.name);
      // Every status request gets the reply; the other requests are answered as the service does.
      const std::string reply = r.reply;
      server.set_handler([this, s, reply](const RecordedRequest& req) {
        std::lock_guard lock(mutex);
        const bool status_request =
            req.method == "GET" && !req.path.ends_with("transcript") && !req.path.ends_with(".json");
        if (status_request) return LoopbackReply::json(reply);
        // Poll count 1 is passed only for form's sake: upload, creation, transcript fetch and
        // deletion do not depend on it.
        return s.answer(req, Mode::success, 1, other.base_url());
      });
      waits.clear();
      const size_t first = server.request_count();
      // Default timing, so the five polls take no time; the text names the count and the kind of
      // reply.
      EXPECT_EQ(failure(s), s.name + QStringLiteral(": сервис 5 раз подряд ответил о задании непонятно (") + r.told +
                                QStringLiteral("); ждать дальше бессмысленно. Задание на сервисе удалено."));
      size_t polls = 0;
      for (size_t i = first; i < server.request_count(); ++i) polls += server.requests()[i].method == "GET";
      // Exactly five status requests: the job is given up on the fifth unreadable reply.
      EXPECT_EQ(polls, 5u);
      // Then the job is deleted, with the same target as a stop.
      EXPECT_EQ(server.requests().back().method + " " + server.requests().back().path +
                    (server.requests().back().query.empty() ? "" : "?" + server.requests().back().query),
                s.delete_target);
    }
  }
}

// A status reply nested far deeper than any transcript, or one that is no JSON, ends the job at once
// with the reason; neither is read into memory level by level.
TEST_F(CloudEngines, AHostilelyNestedReplyIsRefused) {
  // 200000 opening brackets then as many closing ones; the expected failure is the same text as
  // for a reply that is not JSON.
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  for (const Service& s : _services()) {
    SCOPED_TRACE(s.name.toStdString());
    const size_t first = server.request_count();
    // Index 2 is a status request for every polling service, and index 0 is the only request
    // ElevenLabs makes.
    const size_t at = s.statuses.empty() ? 0 : 2;
    serve(s, Mode::success, [&, first, at](size_t index) -> std::optional<LoopbackReply> {
      if (index == first + at) return LoopbackReply::json(nested);
      return std::nullopt;
    });
    EXPECT_EQ(failure(s), s.name + QStringLiteral(" прислал ответ не в формате JSON."));
  }
}

// ElevenLabs: a setting saved while scribe_v1 was the default is still sent; where the service
// takes it the job runs, where it refuses the model the message says what to change.
TEST_F(CloudEngines, AStoredScribeV1KeepsWorkingUntilTheServiceRefusesIt) {
  // A stored scribe_v1 must still be sent as model_id rather than replaced by the default.
  const Service s = _elevenlabs();
  const ScopedEnv url(s.url_variable, server.base_qurl().toUtf8());
  const ScopedEnv key(s.key_variable, std::nullopt);
  const auto settings = testing::make_settings(tmp.file(QStringLiteral("root-v1")),
                                               {{s.key_setting, QString::fromStdString(kKey)},
                                                {QStringLiteral("elevenlabsModel"), QStringLiteral("scribe_v1")}});
  // No progress callback and default timing: ElevenLabs makes one request, so nothing sleeps.
  const CloudRun run{tools.http, cancel, {}, {}};
  serve(s, Mode::success);
  EXPECT_EQ(transcribe_elevenlabs(audio_path(), *settings, run).words.size(), 4u);
  // The last request is the one this run made, since nothing else was served before it.
  EXPECT_EQ(server.requests().back().form_values("model_id"), std::vector<std::string>{"scribe_v1"});

  // The shape of ElevenLabs' validation failures: {"detail": {"status": ..., "message": ...}}.
  server.set_handler([](const RecordedRequest&) {
    return LoopbackReply::json(
        R"({"detail":{"status":"invalid_model_id","message":"Model scribe_v1 is no longer available."}})", 400);
  });
  try {
    transcribe_elevenlabs(audio_path(), *settings, run);
    ADD_FAILURE() << "no failure";
  } catch (const EngineError& e) {
    // The service's message comes first, then the hint naming the setting field to change.
    EXPECT_EQ(e.message(),
              QStringLiteral("ElevenLabs Scribe ответил ошибкой HTTP 400 Bad Request: Model scribe_v1 is no longer "
                             "available. Модель scribe_v1 ElevenLabs больше не принимает: укажите scribe_v2 в поле "
                             "«Модель ElevenLabs Scribe» в настройках (или оставьте его пустым)."));
  }
}

// AssemblyAI: the model goes as the list "speech_models" of the current API (assemblyai.com/docs,
// "Select the speech model"), never the deprecated "speech_model".
TEST_F(CloudEngines, AssemblyAiSendsTheModelsAsAList) {
  const Service s = _assemblyai();
  const ScopedEnv url(s.url_variable, server.base_qurl().toUtf8());
  const ScopedEnv key(s.key_variable, std::nullopt);
  // Spaces around the list and after the comma must be trimmed when it is split into the list.
  const auto settings =
      testing::make_settings(tmp.file(QStringLiteral("root-models")),
                             {{s.key_setting, QString::fromStdString(kKey)},
                              {QStringLiteral("assemblyaiModel"), QStringLiteral(" universal-3-pro, universal-2 ")}});
  serve(s, Mode::success);
  CloudTiming timing;
  // Polling runs without real waits.
  timing.sleep = [](double) {};
  transcribe_assemblyai(audio_path(), *settings, CloudRun{tools.http, cancel, {}, timing});
  // Index 1 is the transcript creation (index 0 is the upload); the server is fresh for this test.
  const Json body = _body(server.requests()[1]);
  EXPECT_EQ(body["speech_models"], Json::parse(R"(["universal-3-pro","universal-2"])"));
  EXPECT_FALSE(body.contains("speech_model"));
}

namespace {

// The request of `requests` with this method and path; fails the test when there is none.
const RecordedRequest* _request(const std::vector<RecordedRequest>& requests, const std::string& method,
                                const std::string& path) {
  // First match only; ADD_FAILURE is non-fatal, so callers must check for nullptr.
  for (const RecordedRequest& r : requests) {
    if (r.method == method && r.path == path) return &r;
  }
  ADD_FAILURE() << "no " << method << " " << path;
  return nullptr;
}

// A list in the order the service hears it (most corrected first): a name with the form the
// engine wrote for it, a phrase, and a phrase of 8 words and 55 characters, more than AssemblyAI
// (6 words) and ElevenLabs (50 characters) take in one term.
std::vector<GlossaryTerm> _vocabulary() {
  // Terms as {text, heard forms, third value}, already in the order the service must hear them (5,
  // 2, 0); only the first has a heard form, which Speechmatics and Gladia must send.
  return {{QStringLiteral("Коши"), {QStringLiteral("каши")}, 5},
          {QStringLiteral("теорема Ролля"), {}, 2},
          {QStringLiteral("правило Лопиталя для неопределенностей вида ноль на ноль"), {}, 0}};
}

}  // namespace

// Each service hears the word list through its own documented field, within its limits; without a
// list the field is not sent at all.
TEST_F(CloudEngines, EachServiceHearsTheWordListInItsOwnField) {
  // The 55-character phrase that AssemblyAI and ElevenLabs must drop and the other three must
  // keep.
  const Json long_phrase = "правило Лопиталя для неопределенностей вида ноль на ноль";
  const struct {
    QString provider;
    // The field as sent, null when the request lacks it.
    std::function<Json(const std::vector<RecordedRequest>&)> field;
    Json expected;
  } cases[] = {
      // ElevenLabs, keyterm prompting: one `keyterms` form field per term, at most 50 characters.
      {QStringLiteral("elevenlabs"),
       [](const std::vector<RecordedRequest>& requests) {
         // Collects every keyterms value in order; one field per term, so the long phrase must be
         // absent from these values.
         const RecordedRequest* r = _request(requests, "POST", "/v1/speech-to-text");
         Json values = Json::array();
         if (r) {
           for (const std::string& value : r->form_values("keyterms")) values.push_back(value);
         }
         // An empty collection counts as the field not sent, which is the expectation without a
         // list.
         return values.empty() ? Json(nullptr) : values;
       },
       Json::parse(R"(["Коши", "теорема Ролля"])")},
      // AssemblyAI: `keyterms_prompt`, phrases of at most 6 words.
      {QStringLiteral("assemblyai"),
       [](const std::vector<RecordedRequest>& requests) {
         const RecordedRequest* r = _request(requests, "POST", "/v2/transcript");
         const Json body = r ? _body(*r) : Json();
         // A missing creation request yields null JSON, and contains() on it is false.
         return body.contains("keyterms_prompt") ? body["keyterms_prompt"] : Json(nullptr);
       },
       Json::parse(R"(["Коши", "теорема Ролля"])")},
      // Speechmatics: `additional_vocab` of the transcription config, the heard form as `sounds_like`.
      {QStringLiteral("speechmatics"),
       [](const std::vector<RecordedRequest>& requests) {
         const RecordedRequest* r = _request(requests, "POST", "/v2/jobs");
         const std::vector<std::string> config = r ? r->form_values("config") : std::vector<std::string>();
         // The config field is parsed only when present; indexing the null JSON then reads as no
         // config.
         const Json c = config.empty() ? Json() : Json::parse(config[0]);
         return c["transcription_config"].contains("additional_vocab") ? c["transcription_config"]["additional_vocab"]
                                                                       : Json(nullptr);
       },
       Json::array({{{"content", "Коши"}, {"sounds_like", {"каши"}}},
                    {{"content", "теорема Ролля"}},
                    {{"content", long_phrase}}})},
      // Gladia: `custom_vocabulary` on, the terms in `custom_vocabulary_config`, heard forms as
      // `pronunciations`.
      {QStringLiteral("gladia"),
       [](const std::vector<RecordedRequest>& requests) {
         const RecordedRequest* r = _request(requests, "POST", "/v2/pre-recorded");
         const Json body = r ? _body(*r) : Json();
         // Without the switch there is no vocabulary at all; with it, the switch must be true and
         // the config carries the terms.
         if (!body.contains("custom_vocabulary")) return Json(nullptr);
         EXPECT_EQ(body["custom_vocabulary"], true);
         return body["custom_vocabulary_config"];
       },
       Json{{"vocabulary", Json::array({{{"value", "Коши"}, {"pronunciations", {"каши"}}},
                                        {{"value", "теорема Ролля"}},
                                        {{"value", long_phrase}}})}}},
      // Sonix: one `keywords` field, the terms separated by commas.
      {QStringLiteral("sonix"),
       [](const std::vector<RecordedRequest>& requests) {
         const RecordedRequest* r = _request(requests, "POST", "/v1/media");
         const std::vector<std::string> values = r ? r->form_values("keywords") : std::vector<std::string>();
         // Sonix joins all three terms, the long one too, into a single comma-separated field.
         return values.empty() ? Json(nullptr) : Json(values);
       },
       Json::array({std::string("Коши, теорема Ролля, ") + long_phrase.get<std::string>()})},
  };
  for (const auto& c : cases) {
    // A fresh vector per case; the iterator found below stays valid while it lives.
    const std::vector<Service> services = _services();
    const auto s =
        std::find_if(services.begin(), services.end(), [&](const Service& x) { return x.provider == c.provider; });
    ASSERT_NE(s, services.end());
    SCOPED_TRACE(s->name.toStdString());
    // First with the list and then without, on the same service, each slice starting at its own
    // `before`.
    for (const bool with_list : {true, false}) {
      const size_t before = server.request_count();
      serve(*s, Mode::success);
      const ScopedEnv url(s->url_variable, server.base_qurl().toUtf8());
      const ScopedEnv key(s->key_variable, std::nullopt);
      const auto settings =
          testing::make_settings(tmp.file(QStringLiteral("root")), {{s->key_setting, QString::fromStdString(kKey)}});
      CloudTiming timing;
      timing.sleep = [](double) {};
      // The fifth CloudRun member is the word list; an empty vector must leave the field out.
      const CloudRun run{tools.http, cancel, {}, timing, with_list ? _vocabulary() : std::vector<GlossaryTerm>()};
      s->transcribe(audio_path(), *settings, run);
      std::vector<RecordedRequest> requests = server.requests();
      requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(c.field(requests), with_list ? c.expected : Json(nullptr)) << (with_list ? "with" : "without");
    }
  }
}

// Speechmatics: the expected languages come from their setting, and "UU" (the speaker the service
// could not tell) is nobody: its words carry no speaker and take no number.
TEST_F(CloudEngines, SpeechmaticsTakesItsLanguagesFromTheSettingAndUuIsNoSpeaker) {
  // The first word belongs to "UU", so S2 must still become 0 and S1 become 1.
  const Service s = _speechmatics();
  // json-v2 as docs.speechmatics.com shows it, one word of an unknown speaker first.
  const std::string transcript = R"({"format":"2.9","job":{"id":"sm-3"},
    "metadata":{"transcription_config":{"language":"auto","diarization":"speaker"}},
    "results":[
      {"type":"word","start_time":0.0,"end_time":0.1,"alternatives":[{"content":"Эм","confidence":0.4,"language":"ru","speaker":"UU"}]},
      {"type":"word","start_time":0.1,"end_time":0.5,"alternatives":[{"content":"Привет","confidence":0.91,"language":"ru","speaker":"S2"}]},
      {"type":"word","start_time":1.5,"end_time":1.8,"alternatives":[{"content":"Как","confidence":0.93,"language":"ru","speaker":"S1"}]}]})";
  const ScopedEnv url(s.url_variable, server.base_qurl().toUtf8());
  const ScopedEnv key(s.key_variable, std::nullopt);
  const auto settings = testing::make_settings(
      tmp.file(QStringLiteral("root-sm")), {{s.key_setting, QString::fromStdString(kKey)},
                                            {QStringLiteral("speechmaticsLanguages"), QStringLiteral("uk; de,  uk")}});
  // Poll count 3 makes the first status request already report done; only the transcript is
  // replaced.
  server.set_handler([&](const RecordedRequest& r) {
    if (r.method == "GET" && r.path == "/v2/jobs/sm-3/transcript") return LoopbackReply::json(transcript);
    return s.answer(r, Mode::success, 3, other.base_url());
  });
  CloudTiming timing;
  timing.sleep = [](double) {};
  const TranscriptionResult result =
      transcribe_speechmatics(audio_path(), *settings, CloudRun{tools.http, cancel, {}, timing});
  // The first request is the job creation carrying the config.
  const Json config = Json::parse(server.requests().front().form_values("config").at(0));
  EXPECT_EQ(config["language_identification_config"]["expected_languages"], Json::parse(R"(["uk","de"])"));
  ASSERT_EQ(result.words.size(), 3u);
  // The "UU" word has no speaker member at all, not a number.
  EXPECT_FALSE(result.words[0].contains("speaker"));
  EXPECT_EQ(result.words[1]["speaker"], 0);
  EXPECT_EQ(result.words[2]["speaker"], 1);
}

// Sonix answers a second upload of the same file with the status "duplicate" and the first one's
// id: the transcript is that media's. Without the id the job fails at once with a clear message.
TEST_F(CloudEngines, SonixTakesTheTranscriptOfTheDuplicatedMedia) {
  const Service s = _sonix();
  // Read by reference at request time, so changing it below changes what the server answers.
  std::string duplicate = R"({"id":"sx-9","status":"duplicate","duplicate_media_id":"sx-1"})";
  server.set_handler([&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    // The new media's status names sx-1 as the earlier upload.
    if (r.method == "GET" && r.path == "/v1/media/sx-9") return LoopbackReply::json(duplicate);
    if (r.method == "GET" && r.path == "/v1/media/sx-1")
      return LoopbackReply::json(R"({"id":"sx-1","status":"completed"})");
    if (r.method == "GET" && r.path == "/v1/media/sx-1/transcript.json")
      return LoopbackReply::json(_sonix_transcript());
    // Creation and anything else go through the usual answers; poll count 1 matters only for paths
    // this handler already took.
    return s.answer(r, Mode::success, 1, other.base_url());
  });
  messages.clear();
  const TranscriptionResult result = transcribe(s);
  _expect_common_result(s, result.words, result.transcript, result.language);
  std::vector<std::string> asked;
  for (const RecordedRequest& r : server.requests()) asked.push_back(r.method + " " + r.path);
  // The engine switches to sx-1 after one status request: it polls sx-1 and fetches that media's
  // transcript, and sends nothing else.
  EXPECT_EQ(asked, (std::vector<std::string>{"POST /v1/media", "GET /v1/media/sx-9", "GET /v1/media/sx-1",
                                             "GET /v1/media/sx-1/transcript.json"}));
  EXPECT_TRUE(std::find(messages.begin(), messages.end(),
                        QStringLiteral("Sonix: эту запись уже загружали раньше, беру прежнюю транскрибацию")) !=
              messages.end());

  // Without duplicate_media_id there is nothing to switch to; the failure says what the user can
  // do.
  duplicate = R"({"id":"sx-9","status":"duplicate"})";
  EXPECT_EQ(failure(s), QStringLiteral("Sonix: эту запись уже загружали в Sonix раньше, но сервис не назвал прежнюю. "
                                       "Удалите её в Sonix или отправьте запись другим сервисом."));
}

// A recording longer or bigger than a service takes goes in pieces cut at pauses, against a Gladia
// that refuses an upload over the limit as the real one does (413); the limit is the test's, so
// the recording can be two minutes. Times are shifted by each piece's start, and the speakers of
// different pieces are numbered apart.
TEST_F(CloudEngines, ALongRecordingGoesInPiecesTheServiceAccepts) {
  // Two minutes of an MP3 with a word pattern, so the recording has pauses to cut at.
  testing::make_word_pattern_mp3(audio_path(), 120.0);
  const qint64 size = QFileInfo(audio_path()).size();
  const struct {
    const char* name;
    CloudLimits limits;
    qint64 refused_over;
  } cases[] = {
      {"size", {size / 3 + 20000, 0}, size / 3 + 20000},
      {"length", {0, 50.0}, size * 50 / 120},
  };
  const Service s = _gladia();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t first = server.request_count();
    const qint64 refused_over = c.refused_over;
    int polls_here = 0;
    // Uploads over the limit get the real 413; any piece cut too large makes the run fail.
    server.set_handler([&, refused_over](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      if (r.method == "POST" && r.path == "/v2/upload") {
        const RecordedFormField* audio = _field(r, "audio");
        if (audio == nullptr || static_cast<qint64>(audio->content.size()) > refused_over) {
          return LoopbackReply::json(R"({"statusCode":413,"message":"File too large"})", 413);
        }
      }
      if (r.method == "GET") ++polls_here;
      // Poll count 3, so each piece's first status request is already done.
      return s.answer(r, Mode::success, 3, other.base_url());
    });
    messages.clear();
    const ScopedEnv url(s.url_variable, server.base_qurl().toUtf8());
    const ScopedEnv key(s.key_variable, std::nullopt);
    const auto settings = testing::make_settings(tmp.file(QStringLiteral("root-pieces")),
                                                 {{s.key_setting, QString::fromStdString(kKey)}});
    CloudTiming timing;
    timing.sleep = [](double) {};
    const CloudRun run{tools.http, cancel, [this](const EngineProgress& p) { messages.push_back(p.message); }, timing};
    // Splits the file into pieces and calls the callback once per piece path, merging the results;
    // the progress callback is shared with the pieces' runs.
    const TranscriptionResult result =
        transcribe_within_limits(audio_path(), c.limits, s.name, tools.runner, run.progress,
                                 [&](const QString& piece) { return transcribe_gladia(piece, *settings, run); });

    // Each upload is one piece; at least three are needed for 120 s under either limit.
    size_t uploads = 0;
    for (size_t i = first; i < server.request_count(); ++i) uploads += server.requests()[i].path == "/v2/upload";
    ASSERT_GE(uploads, 3u);
    // Every piece gets the same four-word reply, so the merged count is four per piece.
    ASSERT_EQ(result.words.size(), 4 * uploads) << result.words.dump();
    // Each piece's reply is the same four words: shifted by where the piece starts, speakers apart.
    double previous_start = -1;
    // Piece n's speakers are 2n and 2n+1, e.g. piece 1 has 2 and 3, so speakers of different
    // pieces never share a number.
    for (size_t piece = 0; piece < uploads; ++piece) {
      const Json& w = result.words[piece * 4];
      EXPECT_GT(w["start"].get<double>(), previous_start);
      previous_start = w["start"].get<double>();
      EXPECT_EQ(w["speaker"], static_cast<int>(piece * 2));
      EXPECT_EQ(result.words[piece * 4 + 2]["speaker"], static_cast<int>(piece * 2 + 1));
    }
    // The first piece's time 0 lies an encoder delay before the recording's (a few hundredths).
    EXPECT_NEAR(result.words[0]["start"].get<double>(), 0.1, 0.1);
    // The second piece's words are shifted by that piece's start in the recording, which lies past
    // 20 s.
    EXPECT_GT(result.words[4]["start"].get<double>(), 20.0);
    ASSERT_FALSE(result.notes.isEmpty());
    // The note counts the pieces and names the service.
    EXPECT_EQ(result.notes.front(), QStringLiteral("Запись отправлена в %1 частях: Gladia не принимает её целиком; "
                                                   "говорящие разных частей пронумерованы отдельно.")
                                        .arg(uploads));
    // The pieces' transcripts are joined with spaces in order.
    EXPECT_TRUE(result.transcript.startsWith(QStringLiteral("Привет, мир. Как дела? Привет, мир.")));
    // The pieces' folder is gone.
    EXPECT_EQ(QDir(tmp.path()).entryList({QStringLiteral("pieces-*")}, QDir::Dirs).size(), 0);
  }

  // A recording within the limits goes whole.
  const size_t first = server.request_count();
  // Served normally: this recording must go as one piece.
  serve(s, Mode::success);
  const ScopedEnv url(s.url_variable, server.base_qurl().toUtf8());
  const auto settings =
      testing::make_settings(tmp.file(QStringLiteral("root-whole")), {{s.key_setting, QString::fromStdString(kKey)}});
  CloudTiming timing;
  timing.sleep = [](double) {};
  const CloudRun run{tools.http, cancel, {}, timing};
  // Limits one byte over the file's size and 600 s, both above the recording, so no cutting.
  const TranscriptionResult whole =
      transcribe_within_limits(audio_path(), {size + 1, 600.0}, s.name, tools.runner, {},
                               [&](const QString& piece) { return transcribe_gladia(piece, *settings, run); });
  EXPECT_EQ(whole.words.size(), 4u);
  EXPECT_TRUE(whole.notes.isEmpty());
  // The single upload carries the whole file, as many bytes as on disk.
  EXPECT_EQ(server.requests()[first].form.at(0).content.size(), static_cast<size_t>(size));
}

}  // namespace glasopis

namespace glasopis {

// A stopped run's requests end at once, but the clean-up request that brings a flag of its own
// still reaches the service.
// The words of a long reply are taken one by one as it is read, never kept as a whole: only the
// array the client names, not a same-named one elsewhere or inside a member left out, and once per
// reading even when the same reply is read again.
TEST(ReplyReading, TheNamedArraysElementsAreTakenAsReadAndLeftOutOfTheReply) {
  // "words" at the top, under "skipped", inside each utterance and under result.transcription;
  // each reading below must pick only the path it names.
  const QByteArray body = R"({"text":"t","words":[{"w":1},{"w":2}],"skipped":{"words":[{"w":8}]},
    "utterances":[{"words":[{"w":9}]}],"result":{"transcription":{"words":[3,[4],{"w":5}]}}})";
  std::vector<std::string> taken;
  // Each element arrives by rvalue as it is read; only its dump is kept.
  const auto take = [&](Json&& element) { taken.push_back(element.dump()); };
  int readings = 0;
  StreamedReply top;
  // The path {"words"} matches the top-level array only, not the arrays of the same name deeper
  // down.
  top.arrays = {{{"words"}, take}};
  // Called when a reading begins; clearing here keeps the list to a single reading.
  top.restart = [&] {
    ++readings;
    taken.clear();
  };
  // The third argument drops "skipped" from the reply entirely; the taken array stays in the reply
  // but emptied.
  Json reply = parse_reply_json(body, top, {"skipped"});
  EXPECT_EQ(taken, (std::vector<std::string>{R"({"w":1})", R"({"w":2})"}));
  EXPECT_EQ(reply.dump(), R"({"text":"t","words":[],"utterances":[{"words":[{"w":9}]}],)"
                          R"("result":{"transcription":{"words":[3,[4],{"w":5}]}}})");
  // A second reading of the same body calls restart again, so taken holds two elements and not
  // four.
  reply = parse_reply_json(body, top, {"skipped"});
  EXPECT_EQ(readings, 2);
  EXPECT_EQ(taken.size(), 2u);

  // Deeper down, whatever the elements are; and an utterance after its own words.
  StreamedReply nested;
  // Paths reach through arrays: {"utterances","words"} is the words of each utterance; the
  // utterance itself is taken afterwards, with its words already emptied.
  nested.arrays = {
      {{"result", "transcription", "words"}, take}, {{"utterances", "words"}, take}, {{"utterances"}, take}};
  nested.restart = [&] { taken.clear(); };
  reply = parse_reply_json(body, nested);
  // Elements of any kind are taken (a number, an array, an object); nothing is skipped this time,
  // so "skipped" stays in the reply with its words.
  EXPECT_EQ(taken, (std::vector<std::string>{R"({"w":9})", R"({"words":[]})", "3", "[4]", R"({"w":5})"}));
  EXPECT_EQ(reply.dump(), R"({"text":"t","words":[{"w":1},{"w":2}],"skipped":{"words":[{"w":8}]},"utterances":[],)"
                          R"("result":{"transcription":{"words":[]}}})");

  // A reply nested absurdly deep, or not JSON at all, is refused as a whole.
  const QByteArray deep = QByteArray(R"({"words":)") + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
  EXPECT_TRUE(parse_reply_json(deep, top).is_discarded());
  // A truncated reply is refused as well, even though two of its elements could have been read.
  EXPECT_TRUE(parse_reply_json(R"({"words":[{"w":1},)", top).is_discarded());
}

TEST(CancellableRequests, ARequestWithItsOwnFlagGoesOutAfterAStop) {
  // Answers every request with an empty JSON object and status 200.
  LoopbackServer server([](const RecordedRequest&) { return LoopbackReply::json("{}"); });
  EngineTools tools = default_engine_tools();
  // The run's flag is already set, as after a stop.
  const CancelFlag stopped{true};
  CancellableHttpClient http(tools.http, stopped);
  HttpRequest request;
  request.method = QStringLiteral("DELETE");
  request.url = server.base_qurl() + QStringLiteral("/v2/transcript/tr-7");
  // With only the run's flag the request is refused before it is sent: the count at the end shows
  // it never reached the server.
  EXPECT_THROW(http.send(request), CancelledError);
  const CancelFlag own{false};
  // A request's own flag overrides the run's; cleared, it lets the deletion go out.
  request.cancel = &own;
  EXPECT_EQ(http.send(request).status, 200);
  // One request in all: the sent deletion, never the refused one.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests().front().method, "DELETE");
}

}  // namespace glasopis

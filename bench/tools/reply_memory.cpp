// Peak memory of one cloud engine reading one big reply, as its own process so that the figure is
// the engine's alone: a forked child serves the reply on 127.0.0.1 (it never enters this process's
// memory), the parent runs the engine through make_engine as a job would (the word-time check
// included) and prints the reply's size, the growth of its peak resident memory and the time.
//   bench_reply_memory ENGINE WORDS     ENGINE: deepgram, elevenlabs, assemblyai, speechmatics, gladia, sonix
// Prints "ENGINE WORDS REPLY_MB PEAK_GROWTH_MB RATIO SECONDS CPU_SECONDS" (the wall time includes the
// serving child compressing the reply; the processor time is the client's alone).
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "engines/engine.h"
#include "platform/credential_store.h"
#include "platform/tools.h"
#include "settings/config.h"

namespace {

// One timed word in each service's documented shape, `i` giving its time and speaker.
std::string _word(const std::string& engine, long i) {
  const std::string start = std::to_string(i * 0.4);
  const std::string end = std::to_string(i * 0.4 + 0.3);
  const std::string speaker = std::to_string(i / 50 % 3);
  if (engine == "deepgram") {
    return R"({"word":"слово","start":)" + start + R"(,"end":)" + end + R"(,"confidence":0.98,"speaker":)" + speaker +
           R"(,"speaker_confidence":0.7,"punctuated_word":"Слово,"})";
  }
  if (engine == "elevenlabs") {
    return R"({"text":"Слово,","start":)" + start + R"(,"end":)" + end + R"(,"type":"word","speaker_id":"speaker_)" +
           speaker + R"(","logprob":-0.1},{"text":" ","start":)" + end + R"(,"end":)" + end +
           R"(,"type":"spacing","speaker_id":"speaker_)" + speaker + R"("})";
  }
  if (engine == "assemblyai") {
    return R"({"text":"Слово,","start":)" + std::to_string(i * 400) + R"(,"end":)" + std::to_string(i * 400 + 300) +
           R"(,"confidence":0.98,"speaker":")" + std::string(1, static_cast<char>('A' + i / 50 % 3)) + R"("})";
  }
  if (engine == "speechmatics") {
    return R"({"type":"word","start_time":)" + start + R"(,"end_time":)" + end +
           R"(,"alternatives":[{"content":"Слово","confidence":0.98,"language":"ru","speaker":"S)" + speaker +
           R"("}]})";
  }
  if (engine == "gladia") {
    return R"({"word":" Слово,","start":)" + start + R"(,"end":)" + end + R"(,"confidence":0.98})";
  }
  return R"({"text":" Слово,","start_time":)" + start + R"(,"end_time":)" + end + "}";  // sonix
}

std::string _reply(const std::string& engine, long words) {
  std::string list;
  list.reserve(static_cast<size_t>(words) * 160);
  for (long i = 0; i < words; ++i) {
    if (i > 0) list += ',';
    list += _word(engine, i);
  }
  const std::string seconds = std::to_string(words * 0.4 + 1);
  if (engine == "deepgram") {
    // Deepgram repeats every word in utterances; the paragraphs are left out here.
    return R"({"metadata":{"duration":)" + seconds + R"(,"channels":1},"results":{"channels":[{"detected_language":"ru",
      "language_confidence":0.99,"alternatives":[{"transcript":"слово","confidence":0.98,"words":[)" +
           list + R"(]}]}],"utterances":[{"start":0,"end":)" + seconds +
           R"(,"speaker":0,"transcript":"слово","words":[)" + list + "]}]}}";
  }
  if (engine == "elevenlabs")
    return R"({"language_code":"rus","language_probability":0.98,"text":"слово","words":[)" + list + "]}";
  if (engine == "assemblyai") {
    return R"({"id":"t1","status":"completed","text":"слово","language_code":"ru","audio_duration":)" + seconds +
           R"(,"words":[)" + list + "]}";
  }
  if (engine == "speechmatics") return R"({"format":"2.9","results":[)" + list + "]}";
  if (engine == "gladia") {
    return R"({"id":"g1","status":"done","result":{"transcription":{"full_transcript":"слово","languages":["ru"],
      "utterances":[{"start":0,"end":1,"speaker":0,"text":"слово","words":[)" +
           list + "]}]}}}";
  }
  return R"({"name":"x","transcript":[{"speaker":"Speaker 1","words":[)" + list + "]}]}";
}

long _peak_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// This process's own processor time: the serving child's compression is not the client's.
double _cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace glasopis;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ENGINE WORDS\n", argv[0]);
    return 2;
  }
  const std::string engine = argv[1];
  const long words = std::stol(argv[2]);
  int port_pipe[2];
  if (pipe(port_pipe) != 0) return 2;
  const pid_t child = fork();
  if (child == 0) {
    const std::string big = _reply(engine, words);
    httplib::Server server;
    int port = 0;
    server.set_payload_max_length(1ULL << 30);
    server.Post(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
      const std::string self = "http://127.0.0.1:" + std::to_string(port);
      res.set_content(
          R"({"id":"j1","status":"queued","upload_url":")" + self + R"(/up","audio_url":")" + self + R"(/up"})",
          "application/json");
      if (engine == "elevenlabs" || engine == "deepgram") res.set_content(big, "application/json");
    });
    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      const bool transcript = req.path.ends_with("/transcript") || req.path.ends_with(".json");
      if (engine == "speechmatics" && !transcript)
        return res.set_content(R"({"job":{"id":"j1","status":"done"}})", "application/json");
      if (engine == "sonix" && !transcript)
        return res.set_content(R"({"id":"j1","status":"completed"})", "application/json");
      res.set_content(big, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    server.listen_after_bind();
    _exit(0);
  }
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) return 2;
  const std::string root = "http://127.0.0.1:" + std::to_string(port);
  for (const char* variable : {"DEEPGRAM_API_URL", "ELEVENLABS_API_URL", "ASSEMBLYAI_API_URL", "SPEECHMATICS_API_URL",
                               "GLADIA_API_URL", "SONIX_API_URL"}) {
    setenv(variable, root.c_str(), 1);
  }
  for (const char* variable : {"DEEPGRAM_API_KEY", "ELEVENLABS_API_KEY", "ASSEMBLYAI_API_KEY", "SPEECHMATICS_API_KEY",
                               "GLADIA_API_KEY", "SONIX_API_KEY"}) {
    setenv(variable, "bench-key-0123456789", 1);
  }
  int status = 0;
  try {
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    const QString audio = tmp.filePath(QStringLiteral("lecture.mp3"));
    QFile file(audio);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(4096, '\x01')) != 4096) return 2;
    file.close();
    const LocalSettings settings =
        LocalSettings::load(tmp.filePath(QStringLiteral("root")), std::make_shared<MemoryCredentialStore>());
    const std::unique_ptr<TranscriptionEngine> transcriber =
        make_engine(QString::fromStdString(engine), default_engine_tools());
    if (!transcriber) return 2;
    const long before = _peak_kb();
    const double cpu_before = _cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    const CancelFlag never{false};
    const TranscriptionResult result = transcriber->transcribe(audio, settings, {}, never);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double growth_mb = (_peak_kb() - before) / 1024.0;
    const double cpu = _cpu_seconds() - cpu_before;
    const double size_mb = static_cast<double>(_reply(engine, words).size()) / (1024.0 * 1024.0);
    std::printf("%s %ld %.1f %.1f %.2f %.2f %.2f (%zu words kept)\n", engine.c_str(), words, size_mb, growth_mb,
                growth_mb / size_mb, seconds, cpu, result.words.size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return status;
}

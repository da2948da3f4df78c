#pragma once
// A real HTTP server on 127.0.0.1 (cpp-httplib), standing in for an outside service in tests.
// It listens on a free port from construction to destruction, answers every request through one
// handler and records every request it received.
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace glasopis::testing {

using LoopbackHeaders = std::vector<std::pair<std::string, std::string>>;

// One field of a multipart/form-data body, as cpp-httplib parsed it.
struct RecordedFormField {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;         // as sent, still percent-encoded, without the query
  std::string query;        // the raw text after "?", exactly as sent (empty when there was none)
  LoopbackHeaders headers;  // as received (cpp-httplib keeps them sorted by name)
  std::string body;         // empty for a multipart/form-data body: see `form`
  // The fields of a multipart/form-data body (sorted by name; repeated names in the order sent).
  std::vector<RecordedFormField> form;

  // First header called `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The contents of the form fields called `name`, in the order sent.
  std::vector<std::string> form_values(std::string_view name) const;
};

struct LoopbackReply {
  int status = 200;
  LoopbackHeaders headers;
  std::string body;
  std::string content_type = "application/json";
  // When not empty, the body is sent in these pieces with chunked transfer encoding (`body` is
  // ignored), waiting `chunk_delay` before each one: a slow but live answer. Use a type that is
  // not text or JSON when the pieces must move one by one: cpp-httplib compresses those for a
  // client that accepts gzip, and its compressor holds the pieces back until the end.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Read the request, then keep the connection open without answering until the server stops.
  bool never_answer = false;

  static LoopbackReply json(std::string body, int status = 200);
  static LoopbackReply text(std::string body, int status = 200);
  static LoopbackReply silence();
};

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackReply(const RecordedRequest&)>;

  // Without a handler every request gets 404.
  explicit LoopbackServer(Handler handler = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;
  QString base_qurl() const { return QString::fromStdString(base_url()); }

  void set_handler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;

 private:
  void _handle(const RecordedRequest& request, LoopbackReply* reply);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace glasopis::testing

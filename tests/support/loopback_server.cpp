#include "support/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace glasopis::testing {

namespace {

bool _same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// cpp-httplib puts the peer's addresses among the headers; they were never sent.
bool _is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

RecordedRequest _record(const httplib::Request& req) {
  RecordedRequest recorded;
  recorded.method = req.method;
  const std::string& target = req.target;
  const size_t question = target.find('?');
  recorded.path = target.substr(0, question);
  if (question != std::string::npos) recorded.query = target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    if (!_is_pseudo_header(name)) recorded.headers.emplace_back(name, value);
  }
  recorded.body = req.body;
  for (const auto& [name, file] : req.files) {
    recorded.form.push_back({file.name, file.filename, file.content_type, file.content});
  }
  return recorded;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (_same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::form_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const RecordedFormField& field : form) {
    if (field.name == name) values.push_back(field.content);
  }
  return values;
}

LoopbackReply LoopbackReply::json(std::string body, int status) {
  LoopbackReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

LoopbackReply LoopbackReply::text(std::string body, int status) {
  LoopbackReply reply = json(std::move(body), status);
  reply.content_type = "text/plain; charset=utf-8";
  return reply;
}

LoopbackReply LoopbackReply::silence() {
  LoopbackReply reply;
  reply.never_answer = true;
  return reply;
}

LoopbackServer::LoopbackServer(Handler handler)
    : server_(std::make_unique<httplib::Server>()), handler_(std::move(handler)) {
#ifndef _WIN32
  // A client that gives up (a time-out test) leaves the server writing to a closed socket.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // One handler for every path and method (HEAD goes to the GET handler, as cpp-httplib does).
  // Routing handlers rather than the pre-routing hook, because only they see the request body.
  const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    // A Range header is the handler's business; cpp-httplib would otherwise cut the reply again.
    const_cast<httplib::Request&>(req).ranges.clear();
    LoopbackReply reply;
    _handle(_record(req), &reply);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.chunks.empty()) {
      res.set_chunked_content_provider(
          reply.content_type, [chunks = reply.chunks, delay = reply.chunk_delay](size_t, httplib::DataSink& sink) {
            for (const std::string& chunk : chunks) {
              std::this_thread::sleep_for(delay);
              if (!sink.write(chunk.data(), chunk.size())) return false;
            }
            sink.done();
            return true;
          });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.content_type);
    }
  };
  // Replies written in several pieces (compressed ones) would otherwise wait on delayed ACKs.
  server_->set_tcp_nodelay(true);
  const std::string any = ".*";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: no free port on 127.0.0.1");
  // The socket already listens, so requests made before the thread gets going wait in the backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that has not started running, which would leave the
  // destructor waiting for ever on a server stopped straight after it was made.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::_handle(const RecordedRequest& request, LoopbackReply* reply) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  *reply = handler ? handler(request) : LoopbackReply::text("not found", 404);
  if (reply->never_answer) {
    std::unique_lock lock(mutex_);
    stopping_cv_.wait(lock, [this] { return stopping_; });
  }
}

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

}  // namespace glasopis::testing

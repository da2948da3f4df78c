#include "support/ai_chat_server.h"

#include <nlohmann/json.hpp>

namespace glasopis::testing {

std::string chat_completion_body(const std::string& content) {
  nlohmann::ordered_json body = {
      {"id", "chatcmpl-test"},
      {"object", "chat.completion"},
      {"created", 1767225600},
      {"model", "test-model"},
      {"choices",
       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}},
  };
  return body.dump();
}

LoopbackReply chat_completion_reply(const std::string& content) {
  return LoopbackReply::json(chat_completion_body(content));
}

std::string chat_request_prompt(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
  for (const auto& message : body["messages"]) {
    if (message.value("role", "") == "user" && message.contains("content") && message["content"].is_string()) {
      return message["content"].get<std::string>();
    }
  }
  return {};
}

ChatCompletionServer::ChatCompletionServer(Handler fallback)
    : fallback_(std::move(fallback)), server_([this](const RecordedRequest& request) { return _answer(request); }) {}

void ChatCompletionServer::enqueue(LoopbackReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

std::vector<std::string> ChatCompletionServer::prompts() const {
  std::vector<std::string> prompts;
  for (const RecordedRequest& request : server_.requests()) prompts.push_back(chat_request_prompt(request));
  return prompts;
}

QString ChatCompletionServer::chat_url() const { return server_.base_qurl() + QStringLiteral("/v1/chat/completions"); }

QByteArray ChatCompletionServer::ollama_host() const {
  return QByteArrayLiteral("127.0.0.1:") + QByteArray::number(server_.port());
}

LoopbackReply ChatCompletionServer::_answer(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      LoopbackReply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
  }
  return fallback_ ? fallback_(request) : chat_completion_reply("ответ");
}

}  // namespace glasopis::testing

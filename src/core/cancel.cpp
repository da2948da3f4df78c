#include "core/cancel.h"

#include <chrono>
#include <thread>

namespace glasopis {

CancelledError::CancelledError() : Error(QStringLiteral("Остановлено пользователем.")) {}

void throw_if_cancelled(const CancelFlag* flag) {
  if (is_cancelled(flag)) throw CancelledError();
}

void sleep_unless_cancelled(double seconds, const CancelFlag* flag) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  for (;;) {
    throw_if_cancelled(flag);
    const auto now = steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, milliseconds(100)));
  }
}

HttpResponse CancellableHttpClient::send(const HttpRequest& request) {
  HttpRequest marked = request;
  if (!marked.cancel) marked.cancel = &cancel_;
  return inner_.send(marked);
}

HttpResponse CancellableHttpClient::send_streaming(const HttpRequest& request, const HttpBodySink& sink,
                                                   const HttpProgressCallback& progress) {
  HttpRequest marked = request;
  if (!marked.cancel) marked.cancel = &cancel_;
  return inner_.send_streaming(marked, sink, progress);
}

ProcessResult CancellableProcessRunner::run(const ProcessRequest& request) {
  ProcessRequest marked = request;
  marked.cancel = &cancel_;
  return inner_.run(marked);
}

}  // namespace glasopis

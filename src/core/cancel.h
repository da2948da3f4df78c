#pragma once
// Stopping work on request. The one who wants a job stopped sets a flag from another thread; the
// HTTP client, the process runner, whisper.cpp and the waits in between look at it and end in
// CancelledError. The wrappers below hand the flag to every request and child process of a job
// without the code in between knowing about it.
#include <atomic>

#include "core/errors.h"
#include "core/http.h"
#include "core/process.h"

namespace glasopis {

// Set from another thread to ask running work to give up as soon as it can.
using CancelFlag = std::atomic<bool>;

// The work was stopped on request ("Остановлено пользователем.").
class CancelledError : public Error {
 public:
  CancelledError();
};

inline bool is_cancelled(const CancelFlag* flag) { return flag != nullptr && flag->load(); }
// Throws CancelledError when the flag is set.
void throw_if_cancelled(const CancelFlag* flag);
// Waits `seconds`, or throws CancelledError as soon as the flag is set.
void sleep_unless_cancelled(double seconds, const CancelFlag* flag);

// Every request goes out with `cancel` (see HttpRequest::cancel), except one that brings its own
// flag: the clean-up after a stop (deleting a job left on a service) must still go out.
class CancellableHttpClient : public HttpClient {
 public:
  CancellableHttpClient(HttpClient& inner, const CancelFlag& cancel) : inner_(inner), cancel_(cancel) {}
  HttpResponse send(const HttpRequest& request) override;
  HttpResponse send_streaming(const HttpRequest& request, const HttpBodySink& sink,
                              const HttpProgressCallback& progress = {}) override;

 private:
  HttpClient& inner_;
  const CancelFlag& cancel_;
};

// Every child starts with `cancel` (see ProcessRequest::cancel).
class CancellableProcessRunner : public ProcessRunner {
 public:
  CancellableProcessRunner(ProcessRunner& inner, const CancelFlag& cancel) : inner_(inner), cancel_(cancel) {}
  ProcessResult run(const ProcessRequest& request) override;

 private:
  ProcessRunner& inner_;
  const CancelFlag& cancel_;
};

}  // namespace glasopis

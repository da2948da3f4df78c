#pragma once
// Running outside programs (FFmpeg, the Whisper and diarization workers, the Codex CLI).
// Core code only sees this interface; the real runner lives in the platform layer.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace glasopis {

struct ProcessRequest {
  QString program;
  // Passed to the program one by one as its argument vector; no shell ever sees them.
  QStringList arguments;
  // The program's own working folder when absent.
  std::optional<QString> working_dir;
  // Variables added or replaced, applied in order (a later entry for the same name wins).
  std::vector<std::pair<QString, QString>> environment;
  // true: a copy of this program's environment with `environment` applied;
  // false: the child sees only `environment`.
  bool inherit_environment = true;
  // Killed when still running after this many milliseconds; no limit when absent.
  std::optional<int> time_limit_ms;
  // Written to the child's standard input, which is then closed; when absent the child reads
  // from the null device.
  std::optional<QByteArray> stdin_bytes;
  // Called on the calling thread with each line (decoded, without its line ending) as it
  // arrives; a last line without ending is delivered when the child exits. The complete
  // bytes are still collected in the result.
  std::function<void(const QString&)> on_stdout_line;
  std::function<void(const QString&)> on_stderr_line;
  // When given and set (from another thread) while the child runs, the child and every process
  // it started are killed and run() throws CancelledError (core/cancel.h).
  const std::atomic<bool>* cancel = nullptr;
};

struct ProcessResult {
  bool started = false;
  int exit_code = -1;
  // Ended abnormally (signal, crash) on its own.
  bool crashed = false;
  // Killed because the time limit ran out.
  bool timed_out = false;
  QByteArray stdout_bytes;
  QByteArray stderr_bytes;

  bool succeeded() const { return started && !crashed && !timed_out && exit_code == 0; }
};

// The program could not be started at all (missing, not executable, bad working folder).
class ProcessStartError : public Error {
 public:
  ProcessStartError(const QString& program, const QString& reason);
  // The operating system's description of the failure.
  const QString& reason() const { return reason_; }
  const QString& program() const { return program_; }

 private:
  QString program_;
  QString reason_;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end (or its time limit). Throws ProcessStartError when it cannot
  // be started, CancelledError when stopped. Safe to call from several threads at once. A child
  // does not outlive this program: it ends when the program dies, however that happens.
  virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// Child output as text: UTF-8, undecodable bytes become U+FFFD.
QString decode_process_output(const QByteArray& bytes);

}  // namespace glasopis

#include "platform/process_runner.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <algorithm>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

#include "core/cancel.h"

namespace glasopis {

namespace {

// How long one wait may last before the collected output is handed on and the time limit is
// checked again. QProcess keeps reading both pipes during the wait, so the child never blocks
// on a full pipe; this only bounds how late a line callback may fire.
constexpr int kWaitSliceMs = 50;

// Cuts a byte stream into lines for a callback, remembering a partial last line.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(const QString&)>& sink) : sink_(sink) {}

  void feed(const QByteArray& chunk) {
    if (!sink_) return;
    pending_.append(chunk);
    qsizetype start = 0;
    // Only the new bytes can hold a line ending not yet seen.
    qsizetype from = pending_.size() - chunk.size();
    for (;;) {
      const qsizetype end = pending_.indexOf('\n', from);
      if (end < 0) break;
      deliver(start, end);
      start = from = end + 1;
    }
    if (start > 0) pending_.remove(0, start);
  }

  void finish() {
    if (!sink_ || pending_.isEmpty()) return;
    deliver(0, pending_.size());
    pending_.clear();
  }

 private:
  void deliver(qsizetype start, qsizetype end) {
    if (end > start && pending_.at(end - 1) == '\r') --end;
    sink_(decode_process_output(pending_.mid(start, end - start)));
  }

  const std::function<void(const QString&)>& sink_;
  QByteArray pending_;
};

// The child and every process it starts. POSIX gives the child a process group of its own (see
// _configure). Windows has no process groups: there the child starts suspended, joins a job
// object, and only then runs, so nothing it starts escapes the job. A stop ends the whole job;
// the system ends it when this program dies, as it holds the only handle. A child that ends by
// itself leaves whatever it started running, as on POSIX.
class ChildTree {
 public:
#ifdef Q_OS_WIN
  ChildTree() : job_(::CreateJobObjectW(nullptr, nullptr)) { _set_kill_on_close(true); }
  ~ChildTree() {
    if (job_ == nullptr) return;
    _set_kill_on_close(false);
    ::CloseHandle(job_);
  }
  void prepare(QProcess::CreateProcessArguments* arguments) {
    arguments->flags |= CREATE_SUSPENDED;
    started_ = arguments->processInformation;
  }
  void started() {
    if (started_ == nullptr) return;
    if (job_ != nullptr) ::AssignProcessToJobObject(job_, started_->hProcess);
    ::ResumeThread(started_->hThread);
    started_ = nullptr;
  }
  void kill() {
    if (job_ != nullptr) ::TerminateJobObject(job_, 1);
  }
  ChildTree(const ChildTree&) = delete;
  ChildTree& operator=(const ChildTree&) = delete;

 private:
  void _set_kill_on_close(bool kill) {
    if (job_ == nullptr) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
    ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }

  HANDLE job_;
  PROCESS_INFORMATION* started_ = nullptr;
#else
  void started() {}
  void kill() {}
#endif
};

void _configure(QProcess& process, const ProcessRequest& request, ChildTree& tree) {
  process.setProgram(request.program);
  process.setArguments(request.arguments);
  if (request.working_dir) process.setWorkingDirectory(*request.working_dir);
  if (!request.environment.empty() || !request.inherit_environment) {
    // A default-constructed environment is empty: the child then gets only what is inserted.
    QProcessEnvironment environment =
        request.inherit_environment ? QProcessEnvironment::systemEnvironment() : QProcessEnvironment();
    for (const auto& [name, value] : request.environment) environment.insert(name, value);
    process.setProcessEnvironment(environment);
  }
  if (!request.stdin_bytes) process.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
  process.setCreateProcessArgumentsModifier([&tree](QProcess::CreateProcessArguments* arguments) {
    arguments->flags |= CREATE_NO_WINDOW;
    tree.prepare(arguments);
  });
#else
  Q_UNUSED(tree);
  // In the child, before the program starts. Its own process group lets a stop take the whole
  // tree it starts (a worker's helpers, the Codex CLI's), and keeps the terminal's Ctrl+C for this
  // program to handle. On Linux the child is also killed when the thread that started it dies
  // with this program (kill -9 included), so nothing keeps running behind a dead program.
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] {
    ::setpgid(0, 0);
#ifdef Q_OS_LINUX
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the program died before the line above
#endif
  });
#endif
}

// Kills the child and whatever it started, and waits for it.
void _stop(QProcess& process, ChildTree& tree) {
  if (process.state() == QProcess::NotRunning) return;
#ifndef Q_OS_WIN
  if (const qint64 pid = process.processId(); pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
  process.kill();
  tree.kill();
  process.waitForFinished(-1);
}

}  // namespace

static QString _start_failure(const QProcess& process) {
  // Qt's text is the system's ("execvp: No such file or directory"): said in Russian, kept in
  // parentheses for the details.
  QString reason;
  switch (process.error()) {
    case QProcess::FailedToStart:
      reason = QStringLiteral("программа не найдена или ее нельзя запустить");
      break;
    case QProcess::Crashed:
      reason = QStringLiteral("программа аварийно завершилась");
      break;
    case QProcess::Timedout:
      reason = QStringLiteral("программа не запустилась вовремя");
      break;
    default:
      reason = QStringLiteral("программа не запустилась");
      break;
  }
  return QStringLiteral("%1 (%2)").arg(reason, process.errorString());
}

ProcessResult QtProcessRunner::run(const ProcessRequest& request) {
  throw_if_cancelled(request.cancel);
  ChildTree tree;
  QProcess process;
  _configure(process, request, tree);
  process.start(QIODevice::ReadWrite);
  if (!process.waitForStarted(-1)) throw ProcessStartError(request.program, _start_failure(process));
  tree.started();

  ProcessResult result;
  result.started = true;
  LineSplitter stdout_lines(request.on_stdout_line);
  LineSplitter stderr_lines(request.on_stderr_line);
  const auto collect = [&] {
    const QByteArray out = process.readAllStandardOutput();
    if (!out.isEmpty()) {
      result.stdout_bytes.append(out);
      stdout_lines.feed(out);
    }
    const QByteArray err = process.readAllStandardError();
    if (!err.isEmpty()) {
      result.stderr_bytes.append(err);
      stderr_lines.feed(err);
    }
  };

  try {
    if (request.stdin_bytes) {
      process.write(*request.stdin_bytes);
      process.closeWriteChannel();  // takes effect once the buffered bytes are written
    }
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning) {
      if (is_cancelled(request.cancel)) {
        _stop(process, tree);
        throw CancelledError();
      }
      int wait_ms = kWaitSliceMs;
      if (request.time_limit_ms) {
        const qint64 left = *request.time_limit_ms - clock.elapsed();
        if (left <= 0) {
          result.timed_out = true;
          _stop(process, tree);
          break;
        }
        wait_ms = static_cast<int>(std::min<qint64>(wait_ms, left));
      }
      process.waitForFinished(wait_ms);
      collect();
    }
    collect();
    stdout_lines.finish();
    stderr_lines.finish();
  } catch (...) {
    // A line callback failed or the run was stopped: no child is left running behind the
    // caller's back.
    _stop(process, tree);
    throw;
  }

  result.exit_code = process.exitCode();
  result.crashed = !result.timed_out && process.exitStatus() == QProcess::CrashExit;
  return result;
}

ProcessRunner& default_process_runner() {
  static QtProcessRunner runner;
  return runner;
}

QString find_executable(const QString& name) { return QStandardPaths::findExecutable(name); }

}  // namespace glasopis

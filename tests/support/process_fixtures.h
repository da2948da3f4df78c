#pragma once
// Watching real child processes from tests: whether one has ended, a Ctrl+C for one, and an FFmpeg
// that runs at the pace of its input so that a test can catch it mid-run. Header-only; the system
// calls differ between POSIX and Windows only in here.
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

namespace glasopis::testing {

// A process with this id still exists. On POSIX a zombie counts (kill(pid, 0) answers for it
// until its parent collects it); on Windows only a process that has not ended yet.
inline bool process_exists(qint64 pid) {
#ifdef Q_OS_WIN
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// Whether interrupt_process can reach one child: Windows raises Ctrl+C for a whole console, the
// test program itself included, so a test of the Ctrl+C path is left to POSIX there.
#ifdef Q_OS_WIN
inline constexpr bool kCanInterruptOneProcess = false;
#else
inline constexpr bool kCanInterruptOneProcess = true;
#endif

// Sends the child what Ctrl+C in its terminal would; false when it could not be sent.
inline bool interrupt_process(qint64 pid) {
#ifdef Q_OS_WIN
  Q_UNUSED(pid);
  return false;
#else
  return ::kill(static_cast<pid_t>(pid), SIGINT) == 0;
#endif
}

// The process no longer runs: it is gone, or a zombie its new parent has yet to collect.
inline bool process_gone(qint64 pid) {
  if (!process_exists(pid)) return true;
#ifdef Q_OS_WIN
  return false;
#else
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype name_end = text.lastIndexOf(')');
  return name_end > 0 && text.size() > name_end + 2 && text.at(name_end + 2) == 'Z';
#endif
}

// Polls `done` until it holds, for at most a minute: the end of a child is an event the test
// waits for, never a time it measures.
template <typename Condition>
bool eventually(Condition done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    QThread::msleep(50);
  }
  return done();
}

// Writes an "ffmpeg" into `folder` that notes its process id in `pid_file` and then runs the real
// FFmpeg reading its input at the input's own speed (-re): an extraction of a 60 s recording
// lasts a minute. Put `folder` first on PATH.
inline void write_slow_ffmpeg(const QString& folder, const QString& pid_file) {
  const QString real = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  QDir().mkpath(folder);
  const QString path = QDir(folder).filePath(QStringLiteral("ffmpeg"));
  QFile script(path);
  script.open(QIODevice::WriteOnly);
  script.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec '%2' -re \"$@\"\n").arg(pid_file, real).toUtf8());
  script.close();
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace glasopis::testing

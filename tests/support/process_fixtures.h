#pragma once
// Watching real child processes from tests: whether one has ended, a Ctrl+C for one, and an FFmpeg
// that runs at the pace of its input so that a test can catch it mid-run. Header-only; the system
// calls differ between POSIX and Windows only in here.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <utility>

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

// Some tests run Python: stand-in workers, python-docx reading a .docx back, made-up models. On
// POSIX python3 is one of the tests' dependencies, never missing. A Windows machine may have no
// Python for Windows (the Wine runs of scripts/windows-test.sh never have one: Wine does start
// the Linux python3, but cannot wait for it or see its exit status); the tests skip there.
inline bool python_missing() {
#ifdef Q_OS_WIN
  return QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty();
#else
  return false;
#endif
}
inline constexpr const char* kNoPython = "this test runs Python; there is no python3 for Windows on PATH";

// Whether interrupt_process can reach one child: Windows raises Ctrl+C for a whole console, the
// test program itself included, so a test of the Ctrl+C path is left to POSIX there.
#ifdef Q_OS_WIN
inline constexpr bool kCanInterruptOneProcess = false;
#else
inline constexpr bool kCanInterruptOneProcess = true;
#endif

// Where the tests' child programs are the stand-in program rather than shell scripts.
#ifdef Q_OS_WIN
inline constexpr bool kStandInChildren = true;
#else
inline constexpr bool kStandInChildren = false;
#endif

// Text a program wrote to its console or to a text file, with its lines ended as on POSIX: on
// Windows they end in CR LF.
inline QByteArray console_text(QByteArray bytes) {
#ifdef Q_OS_WIN
  bytes.replace("\r\n", "\n");
#endif
  return bytes;
}

// This Windows program runs under Wine (its ntdll.dll exports wine_get_version), for the few
// cases where Wine itself behaves unlike Windows; false elsewhere.
inline bool under_wine() {
#ifdef Q_OS_WIN
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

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

// What every thread of a process that will not end is doing, for the failure message: gdb's
// backtraces where gdb is installed, otherwise a note that it is not.
inline QString thread_stacks(qint64 pid) {
  const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
  if (gdb.isEmpty() || pid <= 0) return QStringLiteral("(no gdb to show the threads' stacks)");
  QProcess p;
  p.start(gdb, {QStringLiteral("-batch"), QStringLiteral("-p"), QString::number(pid), QStringLiteral("-ex"),
                QStringLiteral("thread apply all bt 30")});
  if (!p.waitForFinished(60000)) p.kill();
  return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
}

// PATH with `folder` put first.
inline QByteArray path_with_first(const QString& folder) {
  return (QDir::toNativeSeparators(folder) + QDir::listSeparator() + qEnvironmentVariable("PATH")).toUtf8();
}

// Puts a stand-in program called `name` into `folder` and returns its path. On POSIX it is the
// shell script `posix_body`. Windows runs no shell scripts: there it is a copy of the test build's
// stand-in program (tests/support/standin) as `name`.exe, doing `windows_steps` (see that file).
inline QString write_program(const QString& folder, const QString& name, const QByteArray& posix_body,
                             const QByteArray& windows_steps) {
  QDir().mkpath(folder);
#ifdef Q_OS_WIN
  Q_UNUSED(posix_body);
  const QString path = QDir(folder).filePath(name + QStringLiteral(".exe"));
  const QString standin =
      qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/tests/glasopis_test_standin.exe");
  QFile::remove(path);
  if (!QFile::copy(standin, path)) qWarning("the stand-in program %s could not be copied", qPrintable(standin));
  QFile steps(QDir(folder).filePath(name + QStringLiteral(".steps")));
  steps.open(QIODevice::WriteOnly);
  steps.write(windows_steps);
#else
  Q_UNUSED(windows_steps);
  const QString path = QDir(folder).filePath(name);
  QFile script(path);
  script.open(QIODevice::WriteOnly);
  script.write("#!/bin/sh\n" + posix_body + "\n");
  script.close();
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
#endif
  return path;
}

// A child for the tests of running programs: the POSIX shell running `posix_script` with
// `arguments` as "$1"...; on Windows the stand-in program doing `windows_steps` with `arguments`.
// The program and its arguments.
inline std::pair<QString, QStringList> child_command(const QString& posix_script, const QByteArray& windows_steps,
                                                     const QStringList& arguments = {}) {
#ifdef Q_OS_WIN
  Q_UNUSED(posix_script);
  // Each child a copy of its own: the steps are read beside the program.
  static QTemporaryDir folder;
  static std::atomic<int> count{0};
  return {write_program(folder.path(), QStringLiteral("child%1").arg(++count), QByteArray(), windows_steps), arguments};
#else
  Q_UNUSED(windows_steps);
  return {QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), posix_script, QStringLiteral("sh")} + arguments};
#endif
}

// Writes an "ffmpeg" into `folder` that notes its process id in `pid_file` and then runs the real
// FFmpeg reading its input at the input's own speed (-re): an extraction of a 60 s recording
// lasts a minute. Put `folder` first on PATH.
inline void write_slow_ffmpeg(const QString& folder, const QString& pid_file) {
  const QString real = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  write_program(folder, QStringLiteral("ffmpeg"),
                QStringLiteral("echo $$ > '%1'\nexec '%2' -re \"$@\"").arg(pid_file, real).toUtf8(),
                QStringLiteral("pid %1\nrun %2 -re\n").arg(pid_file, QDir::toNativeSeparators(real)).toUtf8());
}

}  // namespace glasopis::testing

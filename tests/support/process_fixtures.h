#pragma once
// Watching real child processes from tests: whether one has ended, and an FFmpeg that runs at the
// pace of its input so that a test can catch it mid-run. Header-only.
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QThread>
#include <csignal>

namespace glasopis::testing {

// The process no longer runs: it is gone, or a zombie its new parent has yet to collect.
inline bool process_gone(qint64 pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype name_end = text.lastIndexOf(')');
  return name_end > 0 && text.size() > name_end + 2 && text.at(name_end + 2) == 'Z';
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

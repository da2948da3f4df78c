#include "support/diarization_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "core/process.h"
#include "platform/process_runner.h"
#include "support/temp_root.h"

namespace glasopis::testing {

QString system_python3() {
  static const QString python = [] {
    const QString launcher = find_executable(QStringLiteral("python3"));
    if (launcher.isEmpty()) throw std::runtime_error("python3 is not on PATH");
    ProcessRequest request;
    request.program = launcher;
    request.arguments = {QStringLiteral("-c"), QStringLiteral("import sys; sys.stdout.write(sys.executable)")};
    const ProcessResult result = default_process_runner().run(request);
    const QString executable = decode_process_output(result.stdout_bytes);
    if (!result.succeeded() || !QFileInfo(executable).isFile()) {
      throw std::runtime_error("python3 does not name its interpreter: " + result.stderr_bytes.toStdString());
    }
    return executable;
  }();
  return python;
}

QString worker_interpreter_path(const QString& root) { return QDir(root).filePath(QStringLiteral(".venv/bin/python")); }

QString worker_script_path(const QString& root) { return QDir(root).filePath(QStringLiteral("diarize_worker.py")); }

void install_worker_interpreter(const QString& root) {
  const QString link = worker_interpreter_path(root);
  QDir().mkpath(QFileInfo(link).absolutePath());
  if (!QFile::link(system_python3(), link)) throw std::runtime_error("cannot link the worker interpreter");
}

void install_worker_script(const QString& root, const QByteArray& python_source) {
  write_bytes(worker_script_path(root), python_source);
}

void install_shipped_worker(const QString& root) {
  const QString shipped = source_path(QStringLiteral("workers/diarize_worker.py"));
  QFile::remove(worker_script_path(root));
  if (!QFile::copy(shipped, worker_script_path(root))) {
    throw std::runtime_error("cannot copy " + shipped.toStdString());
  }
}

QString source_path(const QString& relative) {
  QString source_dir = qEnvironmentVariable("GLASOPIS_SOURCE_DIR");
  if (source_dir.isEmpty()) {
    // Run by hand: this file's own place in the tree (the build compiles it by absolute path).
    const QFileInfo self(QString::fromUtf8(__FILE__));
    if (!self.isAbsolute()) throw std::runtime_error("GLASOPIS_SOURCE_DIR is not set");
    source_dir = QDir(self.absolutePath() + QStringLiteral("/../..")).absolutePath();
  }
  return QDir(source_dir).filePath(relative);
}

QString pyannote_standin_dir() { return source_path(QStringLiteral("tests/support/diarization_standin")); }

}  // namespace glasopis::testing

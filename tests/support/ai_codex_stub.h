#pragma once
// A stand-in `codex` program placed first on PATH for the life of the object: a shell script, or
// on Windows the stand-in program.
// Before its own body runs, it records its arguments and its process id in its folder.
#include <QString>
#include <QStringList>
#include <optional>

#include "support/temp_root.h"

namespace glasopis::testing {

class FakeCodexOnPath {
 public:
  // `body` is POSIX shell, run with the arguments the Codex CLI would get ("$6" is the output
  // file, "$7" the instructions); `windows_steps` the same for the stand-in program that takes
  // the shell's place on Windows (support/standin), where the stand-in is codex.exe.
  FakeCodexOnPath(const QString& body, const QByteArray& windows_steps);

  // The arguments of the last run, each exactly as received; empty before any run.
  QStringList arguments() const;
  // The process id of the last run.
  std::optional<qint64> pid() const;
  QString dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// PATH holding only an empty folder, so that no `codex` is found, for the life of the object.
class NoCodexOnPath {
 public:
  NoCodexOnPath();

 private:
  TempDir dir_;
  ScopedEnv path_;
};

}  // namespace glasopis::testing

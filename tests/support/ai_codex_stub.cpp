#include "support/ai_codex_stub.h"

#include <QFile>

#include "support/process_fixtures.h"

namespace glasopis::testing {

FakeCodexOnPath::FakeCodexOnPath(const QString& body, const QByteArray& windows_steps) {
  // The folder comes from QTemporaryDir: no single quotes in it.
  const QByteArray posix = "printf '%s\\0' \"$@\" > '" + dir_.file(QStringLiteral("args")).toUtf8() + "'\n" +
                           "printf '%s' \"$$\" > '" + dir_.file(QStringLiteral("pid")).toUtf8() + "'\n" + body.toUtf8();
  const QByteArray steps = "args " + dir_.file(QStringLiteral("args")).toUtf8() + "\npid " +
                           dir_.file(QStringLiteral("pid")).toUtf8() + "\n" + windows_steps;
  write_program(dir_.path(), QStringLiteral("codex"), posix, steps);
  path_.emplace("PATH", path_with_first(dir_.path()));
}

QStringList FakeCodexOnPath::arguments() const {
  const QByteArray bytes = read_bytes(dir_.file(QStringLiteral("args")));
  QStringList arguments;
  for (const QByteArray& part : bytes.split('\0')) arguments << QString::fromUtf8(part);
  if (!arguments.isEmpty()) arguments.removeLast();  // after the last terminator
  return arguments;
}

std::optional<qint64> FakeCodexOnPath::pid() const {
  bool ok = false;
  const qint64 pid = read_bytes(dir_.file(QStringLiteral("pid"))).toLongLong(&ok);
  return ok ? std::optional<qint64>(pid) : std::nullopt;
}

NoCodexOnPath::NoCodexOnPath() : path_("PATH", dir_.path().toUtf8()) {}

}  // namespace glasopis::testing

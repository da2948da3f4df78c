// The window program as a desktop or a terminal starts it: real `glasopis` child processes on a
// temporary data root.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include "support/diarization_worker.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::TempDir;

namespace {

struct ProgramRun {
  int status = -1;
  QByteArray out;
  QByteArray err;
};

QProcessEnvironment program_environment(const QString& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  return env;
}

// Runs `glasopis` while this process's event loop keeps turning.
ProgramRun run_program(const QStringList& args, const QProcessEnvironment& env, const QString& working_dir = QString()) {
  QProcess p;
  p.setProcessEnvironment(env);
  if (!working_dir.isEmpty()) p.setWorkingDirectory(working_dir);
  QEventLoop loop;
  QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  // Only a safety net against a hung child; nothing is measured.
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  p.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis"), args);
  if (p.state() != QProcess::NotRunning) loop.exec();
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "glasopis did not end";
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
          p.readAllStandardError()};
}

}  // namespace

TEST(WindowCommandLine, VersionAndHelpNeedNoDisplay) {
  QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) bare.remove(QString::fromLatin1(name));
  const ProgramRun version = run_program({QStringLiteral("--version")}, bare);
  EXPECT_EQ(version.status, 0) << version.err.toStdString();
  const QString cmake = QString::fromUtf8(glasopis::testing::read_bytes(glasopis::testing::source_path(QStringLiteral("CMakeLists.txt"))));
  const QString project_version =
      QRegularExpression(QStringLiteral(R"(project\(Glasopis VERSION ([0-9.]+))")).match(cmake).captured(1);
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^glasopis \(Гласопис\) %1( \(git [0-9a-f]{12}\))?\n$)")
                                     .arg(QRegularExpression::escape(project_version)))
                  .match(QString::fromUtf8(version.out))
                  .hasMatch())
      << version.out.toStdString();
  EXPECT_EQ(run_program({QStringLiteral("-v")}, bare).out, version.out);

  const ProgramRun help = run_program({QStringLiteral("a.mp3"), QStringLiteral("--help")}, bare);
  EXPECT_EQ(help.status, 0) << help.err.toStdString();
  const QString text = QString::fromUtf8(help.out);
  EXPECT_TRUE(text.startsWith(QStringLiteral("Использование: glasopis [ПАРАМЕТРЫ] [ФАЙЛ или ПАПКА...]\n"))) << help.out.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("--version")));
}

TEST(WindowCommandLine, AnUnknownOptionIsAUsageErrorAndOpensNoWindow) {
  TempDir tmp;
  const ProgramRun r = run_program({QStringLiteral("--frobnicate"), tmp.file(QStringLiteral("a.mp3"))},
                                   program_environment(tmp.file(QStringLiteral("root"))));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(QString::fromUtf8(r.err).contains(QStringLiteral("Неизвестный параметр: --frobnicate\nИспользование: glasopis")))
      << r.err.toStdString();
  // Refused before the data folder was touched.
  EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("root"))));
}

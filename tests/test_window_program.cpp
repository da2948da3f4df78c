// The window program as a desktop or a terminal starts it: real `glasopis` child processes on a
// temporary data root, beside a window built in this process that holds the same root.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include "support/diarization_worker.h"
#include "support/recording_dialogs.h"
#include "support/temp_root.h"
#include "ui/new_transcription_page.h"
#include "ui/qt_translations.h"
#include "ui/single_instance.h"
#include "ui/transcriber_window.h"

using namespace glasopis;
using glasopis::testing::RecordingDialogs;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

// Result of one child run. status stays -1 unless the process exits normally; out and err hold
// everything it wrote.
struct ProgramRun {
  int status = -1;
  QByteArray out;
  QByteArray err;
};

// The system environment plus the data root and the offscreen platform, so the child shares this
// test's root and needs no display.
QProcessEnvironment program_environment(const QString& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCAL_TRANSCRIBER_ROOT"), root);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  return env;
}

// Runs `glasopis` while this process's event loop keeps turning, so that a window built here can
// answer it.
ProgramRun run_program(const QStringList& args, const QProcessEnvironment& env,
                       const QString& working_dir = QString()) {
  QProcess p;
  p.setProcessEnvironment(env);
  if (!working_dir.isEmpty()) p.setWorkingDirectory(working_dir);
  // A local event loop, rather than waitForFinished, keeps this process's events flowing, so the
  // window's server can accept the child's connection while the test waits.
  QEventLoop loop;
  QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  // Only a safety net against a hung child; nothing is measured.
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  p.start(qEnvironmentVariable("GLASOPIS_BINARY_DIR") + QStringLiteral("/glasopis"), args);
  // If the program failed to start, the state is already NotRunning and the loop is skipped.
  // Otherwise the loop ends on exit, on error or on the timer.
  if (p.state() != QProcess::NotRunning) loop.exec();
  // Still running here means the timer ended the loop. The child is killed and waited for, so no
  // process outlives the test.
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "glasopis did not end";
  }
  // A crash or kill gives -1 instead of an exit code, so status 0 always means a normal,
  // successful exit.
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
          p.readAllStandardError()};
}

// A window holding a temporary root, listening for later starts as the program's own does.
class RunningWindow : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TranscriberWindow> window;
  InstanceServer* server = nullptr;

  // The data root is a subfolder of the temporary directory, so a test can name a second,
  // different root beside it.
  QString root() const { return tmp.file(QStringLiteral("root")); }

  void SetUp() override {
    window = std::make_unique<TranscriberWindow>(dialogs, root(), std::make_shared<MemoryCredentialStore>());
    server = new InstanceServer(*window);
    // Every test needs the server listening on this root's name, or a child would find no window
    // to hand over to.
    ASSERT_TRUE(server->listening());
  }
};

}  // namespace

TEST_F(RunningWindow, ASecondStartHandsItsFilesAndFoldersToTheWindowAndEnds) {
  window->show_page(3);
  const QString in = tmp.file(QStringLiteral("in"));
  write_bytes(in + QStringLiteral("/a.mp3"), "mp3");
  write_bytes(in + QStringLiteral("/Лекции/b c.mp4"), "mp4");
  write_bytes(in + QStringLiteral("/-dash.wav"), "wav");

  // Relative names count from the second start's own folder; a file manager may pass an address.
  const ProgramRun r = run_program({QStringLiteral("a.mp3"), QStringLiteral("Лекции"),
                                    QUrl::fromLocalFile(in + QStringLiteral("/Лекции/b c.mp4")).toString(),
                                    QStringLiteral("--"), QStringLiteral("-dash.wav")},
                                   program_environment(root()), in);
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  // The paths arrive in order, with absolute, decoded names. The window switches from page 3 to
  // the new-transcription page and is shown, and no message box is raised.
  EXPECT_EQ(window->new_transcription_page()->selected_paths(),
            QStringList({in + QStringLiteral("/a.mp3"), in + QStringLiteral("/Лекции"),
                         in + QStringLiteral("/Лекции/b c.mp4"), in + QStringLiteral("/-dash.wav")}));
  EXPECT_EQ(window->pages()->currentIndex(), 0);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(dialogs->boxes.empty());
}

TEST_F(RunningWindow, AStartWithoutFilesBringsTheWindowForward) {
  window->show_page(2);
  // The window starts hidden. A start without files must show it and keep the page it was on, page
  // 2.
  ASSERT_FALSE(window->isVisible());
  const ProgramRun r = run_program({}, program_environment(root()));
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->pages()->currentIndex(), 2);
  EXPECT_TRUE(window->new_transcription_page()->selected_paths().isEmpty());
}

TEST_F(RunningWindow, AnotherDataFolderIsNotThisWindowsBusiness) {
  // The server name comes from the data root. Different roots give different names, and a path
  // spelled with "/data/.." gives the same name as the root itself.
  EXPECT_NE(instance_server_name(root()), instance_server_name(tmp.file(QStringLiteral("other"))));
  // The same folder under another spelling is the same folder.
  EXPECT_EQ(instance_server_name(root()), instance_server_name(root() + QStringLiteral("/data/..")));
  // Nothing listens under the other root's name, so the hand-over reports NoWindow and the window
  // here gets no files.
  EXPECT_EQ(hand_over_to_running_window(tmp.file(QStringLiteral("other")), {tmp.file(QStringLiteral("a.mp3"))}),
            HandOver::NoWindow);
  EXPECT_TRUE(window->new_transcription_page()->selected_paths().isEmpty());
}

#ifdef Q_OS_UNIX
TEST(InstanceServerStartup, ASocketLeftByAProgramThatDiedIsTakenOver) {
  TempDir tmp;
  const QString root = tmp.file(QStringLiteral("root"));
  auto dialogs = std::make_shared<RecordingDialogs>();
  TranscriberWindow window(dialogs, root, std::make_shared<MemoryCredentialStore>());
  // What a crashed window leaves: a file under the socket's name that nobody listens on.
  const QString leftover = QDir(QDir::tempPath()).filePath(instance_server_name(root));
  write_bytes(leftover, "");
  auto* server = new InstanceServer(window);
  EXPECT_TRUE(server->listening());
  write_bytes(tmp.file(QStringLiteral("x.mp3")), "mp3");
  const ProgramRun r = run_program({tmp.file(QStringLiteral("x.mp3"))}, program_environment(root));
  EXPECT_EQ(r.status, 0) << r.err.toStdString();
  EXPECT_EQ(window.new_transcription_page()->selected_paths(), QStringList({tmp.file(QStringLiteral("x.mp3"))}));
}
#endif

TEST(HandOver, AWindowThatClosesWithoutConfirmingHasNotTakenTheFiles) {
  TempDir tmp;
  const QString name = instance_server_name(tmp.path());
  // A listener that takes the request and hangs up, on a thread of its own so that this thread
  // can wait for the answer.
  QSemaphore listening;
  // The semaphore is released only after listen, so the hand-over below never connects before the
  // listener exists. The listener reads the request and aborts without answering.
  QThread* listener = QThread::create([name, &listening] {
    QLocalServer server;
    const bool ok = server.listen(name);
    listening.release();
    // The 60-second waits only keep the thread from hanging forever if no connection or data
    // arrives.
    if (ok && server.waitForNewConnection(60000)) {
      QLocalSocket* socket = server.nextPendingConnection();
      socket->waitForReadyRead(60000);
      socket->abort();
    }
  });
  listener->start();
  listening.acquire();
  // A connection that closes without a confirmation counts as NoAnswer: the files were not taken.
  EXPECT_EQ(hand_over_to_running_window(tmp.path(), {tmp.file(QStringLiteral("a.mp3"))}), HandOver::NoAnswer);
  listener->wait();
  delete listener;
}

TEST(WindowCommandLine, VersionAndHelpNeedNoDisplay) {
  QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
  // With the platform and display variables removed, --version and --help must still succeed, so
  // they are answered before any window is made.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) bare.remove(QString::fromLatin1(name));
  const ProgramRun version = run_program({QStringLiteral("--version")}, bare);
  EXPECT_EQ(version.status, 0) << version.err.toStdString();
  const QString cmake = QString::fromUtf8(
      glasopis::testing::read_bytes(glasopis::testing::source_path(QStringLiteral("CMakeLists.txt"))));
  // The expected version is read from the project line of CMakeLists.txt. The output may add "
  // (git " with 12 hex digits before the newline.
  const QString project_version =
      QRegularExpression(QStringLiteral(R"(project\(Glasopis VERSION ([0-9.]+))")).match(cmake).captured(1);
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^glasopis \(Гласопис\) %1( \(git [0-9a-f]{12}\))?\n$)")
                                     .arg(QRegularExpression::escape(project_version)))
                  .match(QString::fromUtf8(version.out))
                  .hasMatch())
      << version.out.toStdString();
  EXPECT_EQ(run_program({QStringLiteral("-v")}, bare).out, version.out);

  // --help wins even after a file name. The output starts with the usage line and mentions
  // --version.
  const ProgramRun help = run_program({QStringLiteral("a.mp3"), QStringLiteral("--help")}, bare);
  EXPECT_EQ(help.status, 0) << help.err.toStdString();
  const QString text = QString::fromUtf8(help.out);
  EXPECT_TRUE(text.startsWith(QStringLiteral("Использование: glasopis [ПАРАМЕТРЫ] [ФАЙЛ или ПАПКА...]\n")))
      << help.out.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("--version")));
}

TEST(WindowCommandLine, AnUnknownOptionIsAUsageErrorAndOpensNoWindow) {
  TempDir tmp;
  const ProgramRun r = run_program({QStringLiteral("--frobnicate"), tmp.file(QStringLiteral("a.mp3"))},
                                   program_environment(tmp.file(QStringLiteral("root"))));
  // Exit code 2 marks a usage error. stderr names the unknown option and then repeats the usage
  // line.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(
      QString::fromUtf8(r.err).contains(QStringLiteral("Неизвестный параметр: --frobnicate\nИспользование: glasopis")))
      << r.err.toStdString();
  // Refused before the data folder was touched.
  EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("root"))));
}

namespace {

// Removes the translators a test installed, so the next test sees Qt's own English texts.
struct Untranslated {
  // Removes and deletes each translator that is a child of the application object, so texts fall
  // back to Qt's English.
  ~Untranslated() {
    for (QTranslator* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
  }
};

// Looks up "Cancel" in the QPlatformTheme context, where Qt's own standard button texts are
// translated.
QString cancel_text() { return QCoreApplication::translate("QPlatformTheme", "Cancel"); }

}  // namespace

TEST(QtTranslations, TheFolderBesideTheProgramComesBeforeQtsOwn) {
  const QString system = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  ASSERT_TRUE(QFileInfo::exists(system + QStringLiteral("/qtbase_ru.qm")))
      << "Qt's Russian translation is missing (Debian: qt6-translations-l10n)";
  {
    // With an empty program folder, only Qt's system Russian catalogue applies, so Cancel reads
    // "Отмена".
    Untranslated cleanup;
    TempDir program_dir;
    ASSERT_TRUE(install_qt_translations(*QCoreApplication::instance(), program_dir.path()));
    EXPECT_EQ(cancel_text(), QStringLiteral("Отмена"));
  }
  {
    // A file that only this folder has: the German catalogue under the Russian name.
    Untranslated cleanup;
    TempDir program_dir;
    QDir().mkpath(program_dir.file(QStringLiteral("translations")));
    // The German catalogue is copied under the Russian name. If the program's folder is read
    // first, Cancel reads "Abbrechen".
    ASSERT_TRUE(QFile::copy(system + QStringLiteral("/qtbase_de.qm"),
                            program_dir.file(QStringLiteral("translations/qtbase_ru.qm"))));
    ASSERT_TRUE(install_qt_translations(*QCoreApplication::instance(), program_dir.path()));
    EXPECT_EQ(cancel_text(), QStringLiteral("Abbrechen"));
  }
  // After both cleanups, no translator remains and Cancel is English again.
  EXPECT_EQ(cancel_text(), QStringLiteral("Cancel"));
}

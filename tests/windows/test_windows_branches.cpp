// The code that exists only on Windows, run for real: built only for Windows and run under Wine by
// scripts/windows-test.sh (or on Windows itself). Child processes here are real ones, including
// the command interpreter cmd.exe and this test program started again as a stand-in.
#include <gtest/gtest.h>

#include <windows.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdlib>
#include <iostream>

#include "build_config.h"
#include "core/ai_processing.h"
#include "engines/local_whisper.h"
#include "platform/files.h"
#include "platform/process_runner.h"
#include "settings/config.h"
#include "support/temp_root.h"

using namespace glasopis;
using namespace glasopis::testing;

// msvcrt's own splitting of the command line into arguments, the rule a C or C++ program started
// from codex.cmd applies (declared in MinGW's internal headers only).
struct _startupinfo {
  int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, _startupinfo* info);

namespace {

// Started again with GLASOPIS_ARGUMENT_ECHO=<file>, this program is a stand-in for the Codex CLI:
// before any test runs it writes whether it has a console window, the arguments the C runtime
// gave it and its standard input to that file (UTF-8, one "name:value" entry a line), and ends.
const bool g_is_echo = [] {
  wchar_t target[MAX_PATH * 2];
  if (GetEnvironmentVariableW(L"GLASOPIS_ARGUMENT_ECHO", target, MAX_PATH * 2) == 0) return false;
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  _startupinfo info{0};
  __wgetmainargs(&argc, &argv, &env, 0, &info);
  QByteArray out = "console:" + QByteArray(GetConsoleWindow() != nullptr ? "1" : "0") + '\n';
  for (int i = 1; i < argc; ++i) out += "arg:" + QString::fromWCharArray(argv[i]).toUtf8() + '\n';
  QByteArray input;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    input.append(buffer, static_cast<qsizetype>(got));
  }
  out += "stdin:" + input.toBase64() + '\n';
  HANDLE file = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, out.constData(), static_cast<DWORD>(out.size()), &written, nullptr);
  CloseHandle(file);
  ExitProcess(0);
}();

struct Echo {
  bool console = true;
  QStringList arguments;
  QByteArray stdin_bytes;
};

Echo _read_echo(const QString& path) {
  Echo echo;
  for (const QByteArray& line : read_bytes(path).split('\n')) {
    if (line.startsWith("console:"))
      echo.console = line.endsWith('1');
    else if (line.startsWith("arg:"))
      echo.arguments << QString::fromUtf8(line.mid(4));
    else if (line.startsWith("stdin:"))
      echo.stdin_bytes = QByteArray::fromBase64(line.mid(6));
  }
  return echo;
}

// Wine's own cmd.exe expands %NAME% again inside the text a variable expanded to, where Windows'
// expands once; the cases that depend on that are left to Windows itself.
bool _under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

QString _this_program() { return QDir::toNativeSeparators(QCoreApplication::applicationFilePath()); }

}  // namespace

// Every child starts without a console window of its own (a window program would otherwise flash
// one for each FFmpeg run), and its output is still captured.
TEST(WindowsBranches, ChildrenStartWithoutAConsoleWindowAndTheirOutputIsCaptured) {
  const ProcessResult echo = QtProcessRunner().run(
      {.program = QStringLiteral("cmd.exe"), .arguments = {QStringLiteral("/c"), QStringLiteral("echo glasopis")}});
  ASSERT_TRUE(echo.succeeded()) << echo.stderr_bytes.toStdString();
  EXPECT_EQ(echo.stdout_bytes.trimmed(), QByteArray("glasopis"));

  TempDir dir;
  ScopedEnv target("GLASOPIS_ARGUMENT_ECHO", QDir::toNativeSeparators(dir.file("echo.txt")).toUtf8());
  const ProcessResult child = QtProcessRunner().run({.program = _this_program(), .arguments = {QStringLiteral("x")}});
  ASSERT_TRUE(child.succeeded());
  // Wine shows no console windows at all, so there this holds either way; on Windows it is the check.
  EXPECT_FALSE(_read_echo(dir.file("echo.txt")).console) << "the child got a console window";
}

// codex.cmd goes through the real command interpreter: every argument must arrive as it was
// meant, whatever the interpreter would otherwise do with & ^ % ! and quotes, and the
// instructions (with their line breaks) on standard input.
TEST(WindowsBranches, TheBatchWrapperHandsEveryArgumentOverLiterally) {
  TempDir dir;
  const QString folder = dir.file(QStringLiteral("Codex tool (x86)"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString wrapper = QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("codex.cmd")));
  write_bytes(wrapper, "@\"" + _this_program().toUtf8() + "\" %*\r\n");
  ScopedEnv target("GLASOPIS_ARGUMENT_ECHO", QDir::toNativeSeparators(dir.file("echo.txt")).toUtf8());

  const QStringList outputs = {
      QStringLiteral("C:\\Temp\\out.md"),
      QStringLiteral("C:\\Temp\\a & b | c > d.md"),
      QStringLiteral("C:\\Temp\\%PATH% !OS! ^^ caret.md"),
      QStringLiteral("C:\\Temp\\say \"hi\" there.md"),
      QStringLiteral("C:\\Temp\\trailing backslash\\"),
  };
  const QString instructions = QStringLiteral("Сделай конспект.\nВторая строка & \"кавычки\" %PATH%\n");
  for (const QString& output : outputs) {
    if (_under_wine() && output.contains(u'%')) {
      std::cout << "under Wine, not tried: " << output.toStdString() << "\n";
      continue;
    }
    const ProcessRequest request = _codex_process_request({wrapper, {}}, output, instructions, {});
    const ProcessResult result = QtProcessRunner().run(request);
    ASSERT_TRUE(result.succeeded()) << output.toStdString() << ": " << result.stderr_bytes.toStdString();
    const Echo echo = _read_echo(dir.file("echo.txt"));
    EXPECT_EQ(echo.arguments, (QStringList{QStringLiteral("exec"), QStringLiteral("--skip-git-repo-check"),
                                           QStringLiteral("--sandbox"), QStringLiteral("read-only"),
                                           QStringLiteral("--output-last-message"), output, QStringLiteral("-")}))
        << output.toStdString();
    EXPECT_EQ(echo.stdin_bytes, instructions.toUtf8());
    QFile::remove(dir.file("echo.txt"));
  }
}

// Text files the user opens are written with CR LF on Windows.
TEST(WindowsBranches, TextIsWrittenWithCrLf) {
  EXPECT_EQ(to_platform_line_endings(QStringLiteral("строка\nвторая\n\nконец")),
            QStringLiteral("строка\r\nвторая\r\n\r\nконец").toUtf8());
  TempDir dir;
  write_file_atomically(dir.file("a.txt"), to_platform_line_endings(QStringLiteral("а\nб\n")));
  EXPECT_EQ(read_bytes(dir.file("a.txt")), QStringLiteral("а\r\nб\r\n").toUtf8());
}

// The data root when nothing names one: the program's own folder in the portable build,
// D:\Glasopis otherwise.
TEST(WindowsBranches, DefaultRoot) {
  ScopedEnv unset("LOCAL_TRANSCRIBER_ROOT", std::nullopt);
#if GLASOPIS_PACKAGED
  EXPECT_EQ(QDir::cleanPath(default_root_dir()), QDir::cleanPath(QCoreApplication::applicationDirPath()));
#else
  EXPECT_EQ(default_root_dir(), QStringLiteral("D:\\Glasopis"));
#endif
  // qputenv takes bytes in the ANSI code page on Windows; a Cyrillic value goes in as UTF-16, as
  // a user's own variable does.
  ScopedEnv restored("LOCAL_TRANSCRIBER_ROOT", QByteArray("E:\\elsewhere"));
  _wputenv_s(L"LOCAL_TRANSCRIBER_ROOT", L"E:\\Лекции");
#if !GLASOPIS_PACKAGED
  EXPECT_EQ(default_root_dir(), QStringLiteral("E:\\Лекции"));
#endif
}

// Paths under the old sibling folder move to the root whatever their letter case, as Windows
// itself treats them; a root that is a whole drive has no sibling.
TEST(WindowsBranches, LegacySiblingPathsCompareWithoutCase) {
  struct Case {
    QString path, root, expected;
  };
  const std::vector<Case> cases = {
      {"c:\\data\\TRANSCRIBER\\models", "C:\\Data\\Glasopis", "C:\\Data\\Glasopis\\models"},
      {"C:/Data/transcriber/exports/a.md", "C:\\Data\\Glasopis", "C:\\Data\\Glasopis\\exports\\a.md"},
      {"C:\\Data\\Transcriber2\\models", "C:\\Data\\Glasopis", "C:\\Data\\Transcriber2\\models"},
      {"D:\\Transcriber\\models", "D:\\", "D:\\Transcriber\\models"},
      {"D:\\Transcriber\\models", "D:", "D:\\Transcriber\\models"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_migrate_legacy_sibling_path(c.path, c.root), c.expected) << c.path.toStdString();
  }
}

// The worker's own Python in the root's virtual environment, in Windows' layout.
TEST(WindowsBranches, WorkerInterpreterPath) {
  EXPECT_EQ(QDir::cleanPath(whisper_worker_python(QStringLiteral("C:\\Glasopis"))),
            QStringLiteral("C:/Glasopis/.venv/Scripts/python.exe"));
}

// A bare program name finds NAME.exe or NAME.cmd on PATH, as the command interpreter would.
TEST(WindowsBranches, PathLookupTriesExecutableExtensions) {
  TempDir dir;
  write_bytes(dir.file("fake-ffmpeg.exe"), QByteArray("MZ"));
  write_bytes(dir.file("fake-codex.cmd"), QByteArray("@echo off\r\n"));
  write_bytes(dir.file("fake-notes.txt"), QByteArray("x"));
  ScopedEnv path("PATH", (QDir::toNativeSeparators(dir.path()) + u';' + qEnvironmentVariable("PATH")).toUtf8());
  EXPECT_EQ(QFileInfo(find_executable(QStringLiteral("fake-ffmpeg"))).fileName(), QStringLiteral("fake-ffmpeg.exe"));
  EXPECT_EQ(QFileInfo(find_executable(QStringLiteral("fake-codex"))).fileName(), QStringLiteral("fake-codex.cmd"));
  EXPECT_TRUE(find_executable(QStringLiteral("fake-notes")).isEmpty());
  EXPECT_FALSE(find_executable(QStringLiteral("cmd")).isEmpty());
}

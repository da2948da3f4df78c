#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "core/cancel.h"
#include "core/process.h"
#include "platform/process_runner.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::eventually;
using glasopis::testing::kStandInChildren;
using glasopis::testing::process_exists;
using glasopis::testing::process_gone;
using glasopis::testing::ScopedEnv;
using glasopis::testing::TempDir;

namespace {

// The runner under test with a POSIX shell script as the child, or where no shell runs it
// (Windows) the stand-in program doing the same steps (support/standin).
ProcessRequest shell(const QString& script, const QByteArray& windows_steps, const QStringList& arguments = {}) {
  // A default-constructed request, so every field the caller does not set afterwards keeps its
  // default.
  ProcessRequest request;
  // `child_command` gives a program and its argument list as a pair; `std::tie` assigns both
  // request fields from it in one step.
  std::tie(request.program, request.arguments) = glasopis::testing::child_command(script, windows_steps, arguments);
  return request;
}

// Goes through the one default runner, so the tests also check that it can be reused from call to
// call.
ProcessResult run(const ProcessRequest& request) { return default_process_runner().run(request); }

}  // namespace

TEST(ProcessRunner, PassesArgumentsVerbatimWithoutAShell) {
  // Each entry aims at a layer that could alter it: a space, an empty string, a variable
  // reference, shell operators, nested quotes, Cyrillic with a glob character, and a leading dash.
  // Any of them must reach the child as exactly one argument.
  const QStringList arguments = {QStringLiteral("two words"),
                                 QString(),
                                 QStringLiteral("$HOME"),
                                 QStringLiteral("a;b|c&&d"),
                                 QStringLiteral("'\"quoted\"'"),
                                 QStringLiteral("Лекция №1 *.mp4"),
                                 QStringLiteral("-x")};
  // The script wraps each received argument in brackets, one per line, so a split, merged or
  // dropped argument changes the line count. The empty argument shows up as `[]`.
  ProcessResult result =
      run(shell(QStringLiteral("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done"), "list-args", arguments));
  ASSERT_TRUE(result.succeeded());
  QStringList expected;
  // The expected text is built from the same list, so adding a case to `arguments` needs no change
  // here.
  for (const QString& a : arguments) expected << QStringLiteral("[%1]").arg(a);
  EXPECT_EQ(decode_process_output(result.stdout_bytes), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
  EXPECT_TRUE(result.stderr_bytes.isEmpty());
}

TEST(ProcessRunner, ReportsExitCodesAndCrashes) {
  // Writes one line to each stream and then exits with 7, which shows the streams are kept apart
  // and a non-zero exit is neither a crash nor a success.
  ProcessResult failed = run(shell(QStringLiteral("echo out; echo err >&2; exit 7"), "out out\\n\nerr err\\n\nexit 7"));
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(failed.exit_code, 7);
  EXPECT_FALSE(failed.crashed);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.stdout_bytes, "out\n");
  EXPECT_EQ(failed.stderr_bytes, "err\n");

  // The shell sends SIGSEGV to itself (`$$`), so the run ends by a signal rather than by an exit
  // code.
  ProcessResult crashed = run(shell(QStringLiteral("kill -SEGV $$"), "crash"));
  EXPECT_TRUE(crashed.crashed);
  EXPECT_FALSE(crashed.timed_out);
  EXPECT_FALSE(crashed.succeeded());
}

// Both pipes fill up many times over; a runner that read one stream only after the child
// exited, or drained stdout before stderr, would hang here.
TEST(ProcessRunner, CapturesLargeInterleavedOutputCompletely) {
  // Each round writes 1,000,000 bytes to stdout and about 200,000 to stderr, far more than a pipe
  // buffer holds, and the two streams alternate.
  const int rounds = 40;
  const ProcessRequest request =
      shell(QStringLiteral("i=0; while [ $i -lt %1 ]; do"
                           "  head -c 1000000 /dev/zero | tr '\\000' o;"
                           "  printf 'err %d\\n' $i >&2;"
                           "  head -c 200000 /dev/zero | tr '\\000' e >&2;"
                           "  i=$((i+1));"
                           " done; printf end")
                .arg(rounds),
            [&] {
              QByteArray steps;
              for (int i = 0; i < rounds; ++i)
                steps += "fill out 1000000 o\nerr err " + QByteArray::number(i) + "\\n\nfill err 200000 e\n";
              return steps + "out end";
            }());
  ProcessResult result = run(request);
  ASSERT_TRUE(result.succeeded());
  // Forty rounds of 1,000,000 `o` plus the three bytes of `end` give 40,000,003 bytes, so a single
  // lost or duplicated chunk changes the size.
  ASSERT_EQ(result.stdout_bytes.size(), rounds * 1000000 + 3);
  EXPECT_EQ(result.stdout_bytes.count('o'), rounds * 1000000);
  EXPECT_TRUE(result.stdout_bytes.endsWith("end"));
  // Each round adds 200,000 filler bytes plus the one `e` in its `err` marker, so 40 rounds give
  // 8,000,040.
  EXPECT_EQ(result.stderr_bytes.count('e'), rounds * 200000 + rounds /* "err" */);
  // Every marker must be found after the previous one, which checks that stderr kept its write
  // order and not just its byte count.
  qsizetype last = -1;
  for (int i = 0; i < rounds; ++i) {
    const qsizetype at = result.stderr_bytes.indexOf(QByteArray("err ") + QByteArray::number(i) + '\n');
    ASSERT_GT(at, last) << "stderr round " << i << " missing or out of order";
    last = at;
  }
}

TEST(ProcessRunner, FeedsStandardInputWhileReadingOutput) {
  // 3 MiB of input, much larger than a pipe buffer, so `cat` blocks on writing output unless the
  // runner reads while it is still feeding input.
  QByteArray input(3 * 1024 * 1024, 'x');
  // A newline every 1000 bytes keeps the input line-shaped while the bytes stay easy to compare.
  for (qsizetype i = 0; i < input.size(); i += 1000) input[i] = '\n';
  ProcessRequest request = shell(QStringLiteral("cat"), "cat");
  request.stdin_bytes = input;
  ProcessResult result = run(request);
  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(result.stdout_bytes, input);

  // Without input the child reads end-of-file at once instead of waiting.
  ProcessResult empty = run(shell(QStringLiteral("cat; echo done"), "cat\nout done\\n"));
  EXPECT_EQ(empty.stdout_bytes, "done\n");
}

TEST(ProcessRunner, DeliversLinesOfBothStreamsAsTheyArrive) {
  QStringList out_lines;
  QStringList err_lines;
  ProcessRequest request =
      shell(QStringLiteral("printf 'первая\\r\\n'; printf 'progress 1\\n' >&2; printf '\\n';"
                           " printf 'progress 2\\nprogress' >&2; printf ' 3\\n' >&2; printf 'no ending'"),
            "out первая\\r\\n\nerr progress 1\\n\nout \\n\nerr progress 2\\nprogress\nerr  3\\n\nout no ending");
  // Line callbacks for both streams, which must leave `stdout_bytes` and `stderr_bytes` unchanged.
  request.on_stdout_line = [&](const QString& line) { out_lines << line; };
  request.on_stderr_line = [&](const QString& line) { err_lines << line; };
  ProcessResult result = run(request);
  ASSERT_TRUE(result.succeeded());
  // `\r\n` is stripped to give `первая`, the bare `\n` gives an empty line, and the last text
  // without a newline still comes as a line once the child ends.
  EXPECT_EQ(out_lines, (QStringList{QStringLiteral("первая"), QString(), QStringLiteral("no ending")}));
  // `progress 3` comes from two separate writes, so a line is held back until its newline arrives
  // and is not delivered per write.
  EXPECT_EQ(err_lines,
            (QStringList{QStringLiteral("progress 1"), QStringLiteral("progress 2"), QStringLiteral("progress 3")}));
  // The callbacks take nothing away from the collected bytes.
  EXPECT_EQ(result.stdout_bytes, QByteArray("первая\r\n\nno ending"));
}

TEST(ProcessRunner, AFailingLineCallbackStopsTheChild) {
  // `exec` replaces the shell with `sleep`, so the PID it printed is the process that must be
  // killed.
  ProcessRequest request = shell(QStringLiteral("echo $$; exec sleep 30"), "pid -\nsleep 30000");
  qint64 child = 0;
  // Records the PID from the first line and then throws, so the failure happens while the child is
  // still running.
  request.on_stdout_line = [&](const QString& line) {
    child = line.toLongLong();
    throw std::runtime_error("callback failed");
  };
  // The callback's exception comes out of `run` unchanged, and only after the child has been
  // stopped (checked just below).
  EXPECT_THROW(run(request), std::runtime_error);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(process_exists(child)) << "the child is still running";
}

TEST(ProcessRunner, KillsTheChildWhenTheTimeLimitRunsOut) {
  // The shell's own child keeps the pipes open after the shell is killed; the run must still end.
  ProcessRequest request =
      shell(QStringLiteral("echo before; sleep 20; echo after"), "out before\\n\nsleep 20000\nout after\\n");
  // 300 ms ends the run long before the 20-second sleep finishes.
  request.time_limit_ms = 300;
  ProcessResult result = run(request);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.crashed);
  EXPECT_FALSE(result.succeeded());
  // Output written before the time limit is kept: `before` only, never `after`.
  EXPECT_EQ(result.stdout_bytes, "before\n");

  ProcessRequest quick = shell(QStringLiteral("echo fine"), "out fine\\n");
  // A generous limit on a quick command must not be reported as a timeout.
  quick.time_limit_ms = 60000;
  ProcessResult ok = run(quick);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_TRUE(ok.succeeded());
}

TEST(ProcessRunner, AStopKillsTheChildAndEverythingItStarted) {
  // The shell starts a helper that would outlive it, names both and waits.
  const auto helper_program = glasopis::testing::child_command(QString(), "sleep 300000").first;
  ProcessRequest request =
      shell(QStringLiteral("sleep 300 & echo $$ $!; wait"), "spawn " + helper_program.toUtf8() + "\nsleep 300000");
  std::atomic<bool> cancel{false};
  request.cancel = &cancel;
  qint64 child = 0;
  qint64 helper = 0;
  // Splits the line on the space: the first field is the shell's PID, the second the helper's.
  request.on_stdout_line = [&](const QString& line) {
    child = line.section(QLatin1Char(' '), 0, 0).toLongLong();
    helper = line.section(QLatin1Char(' '), 1, 1).toLongLong();
    // Setting the flag from inside the callback stops the run while both processes are alive, so
    // the test does not depend on timing.
    cancel = true;
  };
  // Cancellation comes out as `CancelledError`, not as a result with a failure flag.
  EXPECT_THROW(run(request), CancelledError);
  ASSERT_GT(child, 0);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
  EXPECT_TRUE(eventually([&] { return process_gone(helper); }));

  // Stopped before it starts: nothing runs.
  TempDir dir;
  // The script would create the file if it ran; `cancel` is still true from the first part, so its
  // absence shows the child never started.
  ProcessRequest never = shell(QStringLiteral("touch \"$1\""), "write 1 ran", {dir.file(QStringLiteral("ran"))});
  never.cancel = &cancel;
  EXPECT_THROW(run(never), CancelledError);
  EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("ran"))));
}

TEST(ProcessRunner, AddsAndReplacesEnvironmentVariables) {
  ScopedEnv old_value("GLASOPIS_RUNNER_A", QByteArray("old"));
  ScopedEnv kept("GLASOPIS_RUNNER_KEPT", QByteArray("kept"));
  const QString print = QStringLiteral(
      "printf '%s|%s|%s|%s' \"$GLASOPIS_RUNNER_A\" \"$GLASOPIS_RUNNER_B\" "
      "\"${GLASOPIS_RUNNER_KEPT-unset}\" \"$PATH\"");

  ProcessRequest inherit = shell(print, "out-env GLASOPIS_RUNNER_A GLASOPIS_RUNNER_B GLASOPIS_RUNNER_KEPT PATH");
  // `GLASOPIS_RUNNER_A` appears twice; the later value `новое` must win over both the first entry
  // and the inherited `old`.
  inherit.environment = {{QStringLiteral("GLASOPIS_RUNNER_A"), QStringLiteral("первое")},
                         {QStringLiteral("GLASOPIS_RUNNER_B"), QStringLiteral("b")},
                         {QStringLiteral("GLASOPIS_RUNNER_A"), QStringLiteral("новое")}};
  // Expected: the overridden value, the added variable, the untouched inherited one, and PATH
  // equal to this program's own.
  EXPECT_EQ(decode_process_output(run(inherit).stdout_bytes),
            QStringLiteral("новое|b|kept|") + qEnvironmentVariable("PATH"));

  // env(1) prints exactly what it was given (a shell would add a PATH of its own). Windows gives
  // every child SystemRoot, so there the stand-in names only the two variables of the check.
  ProcessRequest clean = kStandInChildren ? shell(QString(), "out-env GLASOPIS_RUNNER_B GLASOPIS_RUNNER_KEPT")
                                          : ProcessRequest{.program = QStringLiteral("/usr/bin/env")};
  // With inheritance off, only the listed variables reach the child, so `GLASOPIS_RUNNER_KEPT`
  // must come out as unset.
  clean.inherit_environment = false;
  clean.environment = {{QStringLiteral("GLASOPIS_RUNNER_B"), QStringLiteral("only")}};
  EXPECT_EQ(run(clean).stdout_bytes, kStandInChildren ? "only|unset" : "GLASOPIS_RUNNER_B=only\n");

  // This program's own environment is left as it was.
  EXPECT_EQ(qgetenv("GLASOPIS_RUNNER_A"), "old");
  EXPECT_FALSE(qEnvironmentVariableIsSet("GLASOPIS_RUNNER_B"));
}

TEST(ProcessRunner, RunsInTheGivenWorkingFolder) {
  TempDir dir;
  // `pwd -P` prints the path with symlinks resolved, matching `canonicalFilePath` below even when
  // the temporary folder sits behind a link.
  ProcessRequest request = shell(QStringLiteral("pwd -P"), "out-cwd");
  request.working_dir = dir.path();
  ProcessResult result = run(request);
  // Separators are made uniform before comparing, so a Windows child's backslashes still match.
  EXPECT_EQ(QDir::fromNativeSeparators(decode_process_output(result.stdout_bytes).trimmed()),
            QFileInfo(dir.path()).canonicalFilePath());
}

TEST(ProcessRunner, FailsToStartWithTheReason) {
  TempDir dir;
  // A plain text file with the owner's execute bit and no interpreter line, which the system
  // refuses to start.
  glasopis::testing::write_bytes(dir.file(QStringLiteral("not-a-program")), "plain text\n");
  QFile::setPermissions(dir.file(QStringLiteral("not-a-program")),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // A valid program whose working folder does not exist, so the start fails for the folder and not
  // for the program.
  ProcessRequest in_missing_folder = shell(QStringLiteral("true"), "exit 0");
  in_missing_folder.working_dir = dir.file(QStringLiteral("missing"));

  // Four start failures: a missing absolute path, a name not found on PATH, a non-executable file,
  // and a missing working folder.
  const std::vector<ProcessRequest> requests = {
      ProcessRequest{.program = dir.file(QStringLiteral("no-such-program"))},
      ProcessRequest{.program = QStringLiteral("glasopis-no-such-program-on-path")},
      ProcessRequest{.program = dir.file(QStringLiteral("not-a-program"))},
      in_missing_folder,
  };
  for (const ProcessRequest& request : requests) {
    SCOPED_TRACE(request.program.toStdString());
    try {
      run(request);
      ADD_FAILURE() << "started";
    } catch (const ProcessStartError& error) {
      EXPECT_EQ(error.program(), request.program);
      EXPECT_FALSE(error.reason().isEmpty());
      // The message must name the program and include the reason, so a user sees both in one line.
      EXPECT_TRUE(error.message().contains(request.program));
      EXPECT_TRUE(error.message().contains(error.reason()));
      // Said in Russian, the system's own words in parentheses.
      EXPECT_TRUE(error.reason().startsWith(QStringLiteral("программа не найдена или ее нельзя запустить (")))
          << error.reason().toStdString();
    }
  }
}

TEST(ProcessRunner, WorksOnPlainThreadsAtTheSameTime) {
  constexpr int kThreads = 4;
  // Each thread writes only its own slot, so the vector needs no lock; the threads are joined
  // before it is read.
  std::vector<QByteArray> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &outputs] {
      ProcessRequest request =
          shell(QStringLiteral("head -c 300000 /dev/zero | tr '\\000' %1; echo %1 >&2").arg(QChar(u'a' + i)),
                QStringLiteral("fill out 300000 %1\nerr %1\\n").arg(QChar(u'a' + i)).toUtf8());
      request.time_limit_ms = 120000;
      ProcessResult result = default_process_runner().run(request);
      // A failure is stored as text instead of being asserted inside the thread, so the check runs
      // on the main thread once all threads are joined.
      outputs[i] = result.succeeded() ? result.stdout_bytes + '|' + result.stderr_bytes : "failed";
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    // Thread `i` used letter `'a' + i`, so each slot can only match the output of its own child.
    const char letter = static_cast<char>('a' + i);
    EXPECT_EQ(outputs[i], QByteArray(300000, letter) + '|' + letter + '\n') << "thread " << i;
  }
}

TEST(ProcessRunner, DecodesOutputAsUtf8WithReplacement) {
  struct Case {
    QByteArray bytes;
    QString text;
  };
  // Valid Cyrillic and a four-byte emoji, a stray invalid byte, a multi-byte sequence cut off at
  // the end, and empty input.
  const Case cases[] = {
      {QByteArray("Лекция 😀"), QStringLiteral("Лекция 😀")},
      {QByteArray("a\xff"
                  "b"),
       QStringLiteral("a\uFFFDb")},
      {QByteArray("cut \xd0"), QStringLiteral("cut \uFFFD")},
      {QByteArray(), QString()},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_process_output(c.bytes), c.text) << c.bytes.toHex().constData();
}

TEST(ProcessRunner, FindsExecutablesOnPath) {
  TempDir dir;
  // Makes an executable named `glasopis-tool` in the temporary folder, which becomes the first
  // PATH entry below.
  const QString tool = glasopis::testing::write_program(dir.path(), QStringLiteral("glasopis-tool"), "", "");
  QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  // PATH is replaced by the temporary folder plus a system folder, and `ScopedEnv` restores it
  // afterwards.
  ScopedEnv path("PATH",
                 (QDir::toNativeSeparators(dir.path()) + QDir::listSeparator() +
                  (kStandInChildren ? QStringLiteral("C:\\windows\\system32") : QStringLiteral("/usr/bin:/bin")))
                     .toLocal8Bit());
  EXPECT_EQ(QFileInfo(find_executable(QStringLiteral("glasopis-tool"))), QFileInfo(tool));
  // A name that is on no PATH entry gives an empty string rather than an exception.
  EXPECT_TRUE(find_executable(QStringLiteral("glasopis-no-such-tool")).isEmpty());
}

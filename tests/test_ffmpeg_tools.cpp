#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <map>

#include "core/process.h"
#include "core/text.h"
#include "media/ffmpeg_tools.h"
#include "platform/process_runner.h"
#include "support/media_fixtures.h"
#include "support/process_fixtures.h"
#include "support/temp_root.h"

using namespace glasopis;
using glasopis::testing::read_bytes;
using glasopis::testing::ScopedEnv;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

const QString kNotFound = QString::fromUtf8(
    "FFmpeg не найден. Готовая портативная сборка должна поставляться вместе с FFmpeg. "
    "Для запуска из исходников установите desktop-зависимости.");

void make_executable(const QString& path, const QByteArray& content) {
  write_bytes(path, content);
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Every file below `folder` with its bytes, to show that a failed run changed nothing.
std::map<QString, QByteArray> snapshot(const QString& folder) {
  std::map<QString, QByteArray> files;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    files[path] = read_bytes(path);
  }
  return files;
}

QString error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const FfmpegError& error) {
    return error.message();
  }
  ADD_FAILURE() << "no FfmpegError";
  return QString();
}

// Puts a stand-in "ffmpeg" shell script first on PATH for the life of the object; on Windows the
// stand-in program doing `windows_steps` (support/standin).
class StandInFfmpeg {
 public:
  StandInFfmpeg(const QByteArray& body, const QByteArray& windows_steps)
      : path_("PATH", glasopis::testing::path_with_first(bin_.path())),
        program_(glasopis::testing::write_program(bin_.path(), QStringLiteral("ffmpeg"), body, windows_steps)) {}
  QString program() const { return program_; }

 private:
  TempDir bin_;
  ScopedEnv path_;
  QString program_;
};

}  // namespace

TEST(FfmpegTools, ExtractsMono16kMp3FromVideoAndAudioSources) {
  TempDir dir;
  const QString sources[] = {QStringLiteral("video clip.mp4"), QString::fromUtf8("Лекция 1.mkv"),
                             QStringLiteral("tone.wav"),       QStringLiteral("tone.ogg"),
                             QStringLiteral("tone.flac"),      QStringLiteral("tone.m4a")};
  for (const QString& name : sources) {
    SCOPED_TRACE(name.toStdString());
    const QString source = dir.file(QStringLiteral("src/") + name);
    QDir().mkpath(QFileInfo(source).absolutePath());
    glasopis::testing::make_sine_media(source, 1.0);
    // The cache folder does not exist yet: extraction creates it with its ancestors.
    const QString audio = dir.file(QStringLiteral("cache/deeper/") + name + QStringLiteral(".mp3"));
    extract_audio_mp3(default_process_runner(), source, audio);
    const auto probe = glasopis::testing::probe_media(audio);
    EXPECT_EQ(probe.format_name, QStringLiteral("mp3"));
    EXPECT_EQ(probe.audio_codec, QStringLiteral("mp3"));
    EXPECT_EQ(probe.channels, 1);
    EXPECT_EQ(probe.sample_rate, 16000);
    EXPECT_FALSE(probe.has_video);
    EXPECT_NEAR(probe.duration_seconds, 1.0, 0.2);
  }
}

TEST(FfmpegTools, OverwritesAnExistingDestination) {
  TempDir dir;
  const QString source = dir.file(QStringLiteral("tone.wav"));
  glasopis::testing::make_sine_media(source, 2.0);
  const QString audio = dir.file(QStringLiteral("audio.mp3"));
  write_bytes(audio, "an older extraction");
  extract_audio_mp3(default_process_runner(), source, audio);
  const auto probe = glasopis::testing::probe_media(audio);
  EXPECT_EQ(probe.audio_codec, QStringLiteral("mp3"));
  EXPECT_NEAR(probe.duration_seconds, 2.0, 0.2);
}

TEST(FfmpegTools, DamagedSourcesFailWithFfmpegsOwnExplanationAndTouchNothing) {
  TempDir dir;
  const QString whole = dir.file(QStringLiteral("whole.mp4"));
  glasopis::testing::make_sine_media(whole, 1.0);
  const QByteArray video = read_bytes(whole);
  QFile::remove(whole);

  const struct {
    QString name;
    QByteArray bytes;
    QString explanation;
  } cases[] = {
      {QStringLiteral("text.mp3"), QByteArray("These are lecture notes, not audio.\n"), QString()},
      {QStringLiteral("truncated.mp4"), video.left(video.size() / 2), QStringLiteral("moov atom not found")},
      {QStringLiteral("notes.mp4"), QByteArray("These are lecture notes, not a video.\n"),
       QStringLiteral("Invalid data found when processing input")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString source = dir.file(c.name);
    write_bytes(source, c.bytes);
    // An audio file from an earlier run stays as it was.
    const QString audio = dir.file(c.name + QStringLiteral(".mp3"));
    write_bytes(audio, "earlier audio");
    const auto before = snapshot(dir.path());

    const QString message = error_of([&] { extract_audio_mp3(default_process_runner(), source, audio); });
    // FFmpeg ends with "<input>: <reason>".
    const QString last_line = message.split(QLatin1Char('\n')).last();
    EXPECT_TRUE(last_line.startsWith(source + QStringLiteral(": "))) << message.toStdString();
    EXPECT_GT(last_line.size(), source.size() + 2);
    if (!c.explanation.isEmpty()) {
      EXPECT_TRUE(message.contains(c.explanation)) << message.toStdString();
    }
    EXPECT_EQ(message, trim_unicode(message));
    EXPECT_LE(cp_length(message), 1200);
    // Only what went wrong: no banner, build configuration, stream listing or level tags.
    for (const char* noise : {"configuration:", "--enable", "libavutil", "Input #", "Stream #", "[error]"}) {
      EXPECT_FALSE(message.contains(QLatin1String(noise))) << noise << "\n" << message.toStdString();
    }
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(FfmpegTools, AnEmptyFileIsRefusedBeforeFfmpegRuns) {
  TempDir dir;
  const QString source = dir.file(QStringLiteral("пустая лекция.mp4"));
  write_bytes(source, QByteArray());
  StandInFfmpeg ffmpeg("touch \"$RAN\"; exit 1", "pid " + dir.file(QStringLiteral("ffmpeg-ran")).toUtf8() + "\nexit 1");
  ScopedEnv ran("RAN", dir.file(QStringLiteral("ffmpeg-ran")).toLocal8Bit());
  EXPECT_EQ(error_of([&] { extract_audio_mp3(default_process_runner(), source, dir.file(QStringLiteral("a.mp3"))); }),
            QStringLiteral("Файл пустой: ") + QDir::toNativeSeparators(source));
  EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("ffmpeg-ran"))));
  EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("a.mp3"))));
}

TEST(FfmpegTools, FailureTextComesFromStderrElseStdoutElseAFixedText) {
  TempDir dir;
  // A tail that only a code-point cut gets right: the emoji take two UTF-16 units each.
  QString long_text = QStringLiteral("начало ");
  for (int i = 0; i < 900; ++i) long_text += QString::fromUtf8("ж😀");
  long_text += QStringLiteral(" конец");
  write_bytes(dir.file(QStringLiteral("long.txt")), ("\n  \t" + long_text + "\n\n  ").toUtf8());
  const QString expected_tail = cp_right(long_text, 1200);
  ASSERT_TRUE(expected_tail.endsWith(QStringLiteral(" конец")));
  ASSERT_EQ(cp_length(expected_tail), 1200);

  const struct {
    const char* script;
    QByteArray windows_steps;
    QString message;
  } cases[] = {
      {"echo 'complaint on stdout'; exit 1", "out complaint on stdout\\n\nexit 1",
       QStringLiteral("complaint on stdout")},
      {"exit 3", "exit 3", QStringLiteral("ffmpeg failed")},
      {"echo ignored stdout; echo '  the real complaint ' >&2; exit 1",
       "out ignored stdout\\n\nerr   the real complaint \\n\nexit 1", QStringLiteral("the real complaint")},
      {"cat \"$LONG\" >&2; echo ignored; exit 1",
       "err-file " + dir.file(QStringLiteral("long.txt")).toUtf8() + "\nout ignored\\n\nexit 1", expected_tail},
      {"kill -KILL $$", "crash", QStringLiteral("ffmpeg failed")},
  };
  ScopedEnv long_file("LONG", dir.file(QStringLiteral("long.txt")).toLocal8Bit());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    StandInFfmpeg ffmpeg(c.script, c.windows_steps);
    EXPECT_EQ(error_of([] { run_ffmpeg(default_process_runner(), {QStringLiteral("-version")}); }), c.message);
  }

  StandInFfmpeg noisy("echo progress; echo more progress >&2; exit 0", "out progress\\n\nerr more progress\\n");
  EXPECT_NO_THROW(run_ffmpeg(default_process_runner(), {}));
}

TEST(FfmpegTools, ExtractionPassesExactlyTheseArguments) {
  TempDir dir;
#ifdef Q_OS_WIN
  const QString source = dir.file(QString::fromUtf8("my 'talk'; $HOME %PATH%.mov"));  // no '"' in Windows names
#else
  const QString source = dir.file(QString::fromUtf8("my \"talk\"; $HOME.mov"));
#endif
  glasopis::testing::make_sine_media(source, 1.0);
  // The stand-in notes the arguments of the extraction (its first run) and hands every run to
  // the real FFmpeg, so that the extracted file passes its check.
  ScopedEnv real_ffmpeg("REAL_FFMPEG", find_executable(QStringLiteral("ffmpeg")).toLocal8Bit());
  // (The stand-in program notes only the extraction's arguments, the run that begins with -y.)
  StandInFfmpeg ffmpeg(
      "[ -e \"$ARGS_FILE\" ] || for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ARGS_FILE\"\n"
      "exec \"$REAL_FFMPEG\" \"$@\"",
      "?1=-y args " + dir.file(QStringLiteral("args.txt")).toUtf8() + "\nrun " +
          QDir::toNativeSeparators(find_executable(QStringLiteral("ffmpeg"))).toUtf8());
  ScopedEnv args_file("ARGS_FILE", dir.file(QStringLiteral("args.txt")).toLocal8Bit());
  const QString audio = dir.file(QString::fromUtf8("new folder/j-my _talk_; $HOME.mp3"));
  extract_audio_mp3(default_process_runner(), source, audio);
  EXPECT_TRUE(QFileInfo(QFileInfo(audio).absolutePath()).isDir());
  const QStringList expected = {QStringLiteral("-y"),
                                QStringLiteral("-hide_banner"),
                                QStringLiteral("-nostdin"),
                                QStringLiteral("-loglevel"),
                                QStringLiteral("level+info"),
                                QStringLiteral("-i"),
                                source,
                                QStringLiteral("-vn"),
                                QStringLiteral("-ac"),
                                QStringLiteral("1"),
                                QStringLiteral("-ar"),
                                QStringLiteral("16000"),
                                QStringLiteral("-b:a"),
                                QStringLiteral("96k"),
                                audio};
  // The stand-in program ends each argument with a NUL byte rather than a line break.
  EXPECT_EQ(QString::fromUtf8(read_bytes(dir.file(QStringLiteral("args.txt"))).replace('\0', '\n')),
            expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

TEST(FfmpegTools, RelativePathsCannotBeReadAsOptionsOrProtocols) {
#ifdef Q_OS_WIN
  GTEST_SKIP() << "Windows file names hold no ':' (it names a drive or a stream there): no \"pipe:\" file";
#endif
  TempDir dir;
  glasopis::testing::make_sine_media(dir.file(QStringLiteral("pipe:tone.wav")), 1.0);
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  try {
    extract_audio_mp3(default_process_runner(), QStringLiteral("pipe:tone.wav"), QStringLiteral("-out.mp3"));
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  QDir::setCurrent(before);
  EXPECT_EQ(glasopis::testing::probe_media(dir.file(QStringLiteral("-out.mp3"))).audio_codec, QStringLiteral("mp3"));
}

TEST(FfmpegTools, FolderThatCannotBeCreatedIsNotAnFfmpegError) {
  TempDir dir;
  write_bytes(dir.file(QStringLiteral("blocker")), "a file where the folder should be");
  try {
    extract_audio_mp3(default_process_runner(), dir.file(QStringLiteral("a.wav")),
                      dir.file(QStringLiteral("blocker/x/a.mp3")));
    ADD_FAILURE() << "no failure";
  } catch (const FfmpegError&) {
    ADD_FAILURE() << "reported as an FFmpeg failure";
  } catch (const Error& error) {
    EXPECT_TRUE(error.message().contains(QDir::toNativeSeparators(dir.file(QStringLiteral("blocker/x")))))
        << error.what();
  }
}

TEST(FfmpegTools, AnFfmpegThatCannotStartIsNotAnFfmpegError) {
  StandInFfmpeg ffmpeg("", "");
  make_executable(ffmpeg.program(), QByteArray("\x7f"
                                               "ELF garbage",
                                               12));
  EXPECT_THROW(run_ffmpeg(default_process_runner(), {QStringLiteral("-version")}), ProcessStartError);
}

TEST(FfmpegTools, LooksOnPathThenBesideThePackagedExecutable) {
  TempDir empty_bin;
  TempDir app;
  TempDir other_bin;
  const QString bundled = glasopis::testing::write_program(app.path(), QStringLiteral("ffmpeg"), "", "");
  const QString on_path = glasopis::testing::write_program(other_bin.path(), QStringLiteral("ffmpeg"), "", "");

  {
    ScopedEnv path("PATH", (QDir::toNativeSeparators(empty_bin.path()) + QDir::listSeparator() +
                            QDir::toNativeSeparators(other_bin.path()))
                               .toLocal8Bit());
    EXPECT_EQ(QFileInfo(_ffmpeg_executable(true, app.path())), QFileInfo(on_path));
    EXPECT_EQ(QFileInfo(_ffmpeg_executable(false, app.path())), QFileInfo(on_path));
  }
  {
    ScopedEnv path("PATH", empty_bin.path().toLocal8Bit());
    EXPECT_EQ(QFileInfo(_ffmpeg_executable(true, app.path())), QFileInfo(bundled));
    EXPECT_EQ(error_of([&] { _ffmpeg_executable(false, app.path()); }), kNotFound);
    EXPECT_EQ(error_of([&] { _ffmpeg_executable(true, empty_bin.path()); }), kNotFound);
    // A development build never looks beside itself; nothing is found anywhere here.
    EXPECT_EQ(error_of([] { ffmpeg_executable(); }), kNotFound);
    EXPECT_EQ(error_of([] { run_ffmpeg(default_process_runner(), {QStringLiteral("-version")}); }), kNotFound);
  }
  // Looked up afresh each time: what PATH holds now counts.
  EXPECT_EQ(QFileInfo(ffmpeg_executable()), QFileInfo(find_executable(QStringLiteral("ffmpeg"))));
}

TEST(FfmpegTools, AnMp3ThatFfmpegReportsAsWrittenIsCheckedAndABadOneRemoved) {
  TempDir dir;
  const QString source = dir.file(QStringLiteral("lecture.wav"));
  glasopis::testing::make_sine_media(source, 30.0);
  ScopedEnv real_ffmpeg("REAL_FFMPEG", find_executable(QStringLiteral("ffmpeg")).toLocal8Bit());
  // Each stand-in ends with status 0 as FFmpeg 5.1 may after a full disk; only the extraction
  // (the run whose first argument is -y) is spoilt, the check runs the real FFmpeg.
  // The stand-in program's steps, where it can spoil the file as the script does.
  const QByteArray real = "!1=-y run " + QDir::toNativeSeparators(find_executable(QStringLiteral("ffmpeg"))).toUtf8();
  const struct {
    const char* spoil;
    QByteArray windows_steps;
    QString problem;
  } cases[] = {
      {"echo 'av_interleaved_write_frame(): No space left on device' >&2",
       "err av_interleaved_write_frame(): No space left on device\\n", QStringLiteral("MP3-файл не создан")},
      {"\"$REAL_FFMPEG\" \"$@\"; : > \"$out\"", "", QStringLiteral("MP3-файл пустой")},
      {"echo 'These are notes, not audio.' > \"$out\"", "write $ These are notes, not audio.\\n",
       QStringLiteral("MP3-файл не читается: ")},
      {"\"$REAL_FFMPEG\" \"$@\"; truncate -s 60000 \"$out\"", "",
       QStringLiteral("MP3-файл обрезан: на диске 60000 байт, а 30.0 с звука занимают около ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spoil);
    if (glasopis::testing::kStandInChildren && c.windows_steps.isEmpty()) continue;  // runs FFmpeg, then spoils
    StandInFfmpeg ffmpeg(QByteArray("if [ \"$1\" != -y ]; then exec \"$REAL_FFMPEG\" \"$@\"; fi\n"
                                    "eval out=\\${$#}\n") +
                             c.spoil + "\nexit 0",
                         real + "\n" + c.windows_steps);
    const QString audio = dir.file(QStringLiteral("cache/lecture.mp3"));
    const QString message = error_of([&] { extract_audio_mp3(default_process_runner(), source, audio); });
    EXPECT_TRUE(message.startsWith(c.problem)) << message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(audio));
  }
  // The full-disk complaint of the first case reaches the message.
  StandInFfmpeg silent_failure("echo 'av_interleaved_write_frame(): No space left on device' >&2; exit 0",
                               "err av_interleaved_write_frame(): No space left on device\\n");
  EXPECT_TRUE(error_of([&] {
                extract_audio_mp3(default_process_runner(), source, dir.file(QStringLiteral("x.mp3")));
              }).contains(QStringLiteral("No space left on device")));
}

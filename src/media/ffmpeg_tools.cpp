#include "media/ffmpeg_tools.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <optional>

#include "build_config.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process_runner.h"

namespace glasopis {

namespace {

constexpr qsizetype kFailureTailLength = 1200;
// The constant bit rate of every extracted MP3.
constexpr int kMp3BitRate = 96000;

QString _bundled_ffmpeg(const QString& executable_dir) {
#ifdef Q_OS_WIN
  const QString name = QStringLiteral("ffmpeg.exe");
#else
  const QString name = QStringLiteral("ffmpeg");
#endif
  const QFileInfo candidate(QDir(executable_dir).filePath(name));
  if (!candidate.isFile() || !candidate.isExecutable()) return QString();
  return QDir::toNativeSeparators(candidate.absoluteFilePath());
}

// FFmpeg's log without the banner and with each line tagged by its level ("[error] ..."), so that
// a failure can be told by the lines that say what went wrong instead of by the build
// configuration and stream listing around them.
const QStringList kLogOptions = {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"),
                                 QStringLiteral("-loglevel"), QStringLiteral("level+info")};

// The lines of a tagged log at error level or worse, tags and the decoders' addresses taken out
// ("[mov,mp4 @ 0x55…] [error] moov atom not found" → "[mov,mp4] moov atom not found"); empty
// when there are none or the log is not tagged.
QString _error_lines(const QString& log) {
  static const QRegularExpression level(QStringLiteral("\\[(error|fatal|panic)\\] ?"));
  static const QRegularExpression address(QStringLiteral(" @ 0x[0-9a-fA-F]+\\]"));
  QStringList kept;
  for (QString line : log.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts)) {
    if (!level.match(line).hasMatch()) continue;
    line.remove(level);
    line.replace(address, QStringLiteral("]"));
    line = trim_unicode(line);
    if (!line.isEmpty() && !kept.contains(line)) kept << line;
  }
  return kept.join(QLatin1Char('\n'));
}

QString _failure_text(const ProcessResult& result) {
  QString text;
  if (!result.stderr_bytes.isEmpty())
    text = decode_process_output(result.stderr_bytes);
  else if (!result.stdout_bytes.isEmpty())
    text = decode_process_output(result.stdout_bytes);
  else
    text = QStringLiteral("ffmpeg failed");
  const QString errors = _error_lines(text);
  return cp_right(trim_unicode(errors.isEmpty() ? text : errors), kFailureTailLength);
}

void _make_parent_folder(const QString& file_path) {
  const QString folder = QFileInfo(file_path).absolutePath();
  if (!QDir().mkpath(folder)) {
    throw FileWriteError(QStringLiteral("Не удалось создать папку %1").arg(QDir::toNativeSeparators(folder)));
  }
}

}  // namespace

QString _ffmpeg_executable(bool packaged, const QString& executable_dir) {
  const QString on_path = find_executable(QStringLiteral("ffmpeg"));
  if (!on_path.isEmpty()) return QDir::toNativeSeparators(on_path);
  if (packaged) {
    const QString bundled = _bundled_ffmpeg(executable_dir);
    if (!bundled.isEmpty()) return bundled;
  }
  throw FfmpegError(
      QStringLiteral("FFmpeg не найден. Готовая портативная сборка должна поставляться вместе с FFmpeg. "
                     "Для запуска из исходников установите desktop-зависимости."));
}

QString ffmpeg_executable() {
  constexpr bool packaged = GLASOPIS_PACKAGED != 0;
  return _ffmpeg_executable(packaged, packaged ? QCoreApplication::applicationDirPath() : QString());
}

namespace {

ProcessResult _run(ProcessRunner& runner, const QStringList& arguments,
                   const std::optional<QString>& working_dir = std::nullopt) {
  ProcessRequest request;
  request.program = ffmpeg_executable();
  request.arguments = arguments;
  request.working_dir = working_dir;
  return runner.run(request);
}

// "HH:MM:SS.xx" in a match of kClock as seconds.
const QString kClock = QStringLiteral("(\\d+):(\\d\\d):(\\d\\d(?:\\.\\d+)?)");
double _clock_seconds(const QRegularExpressionMatch& m) {
  return m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
}

// The last value of `field` ("time=") in FFmpeg's progress lines.
std::optional<QRegularExpressionMatch> _last_progress(const QString& log, const QRegularExpression& field) {
  std::optional<QRegularExpressionMatch> last;
  for (auto it = field.globalMatch(log); it.hasNext();) last = it.next();
  return last;
}

// What is wrong with an MP3 that FFmpeg says it wrote, or nothing. A full disk does not always
// make FFmpeg fail (5.1 can end with status 0 after "No space left on device"), and the header
// of a cut file may still claim the whole length; so the file itself is looked at: it must be
// there, hold bytes, open as audio with a duration, and at a constant bit rate be as big as the
// audio FFmpeg encoded needs.
std::optional<QString> _audio_problem(ProcessRunner& runner, const QString& audio_path, const QString& extraction_log) {
  const QFileInfo info(audio_path);
  if (!info.isFile()) return QStringLiteral("MP3-файл не создан");
  if (info.size() == 0) return QStringLiteral("MP3-файл пустой");
  static const QRegularExpression time_field(QStringLiteral("time=") + kClock);
  if (const auto time = _last_progress(extraction_log, time_field)) {
    const double encoded = _clock_seconds(*time);
    const qint64 needed = static_cast<qint64>(encoded * kMp3BitRate / 8);
    // A little room for the rounding of the last frame and of FFmpeg's clock.
    if (info.size() < needed * 95 / 100 - 1024) {
      return QStringLiteral("MP3-файл обрезан: на диске %1 байт, а %2 с звука занимают около %3")
          .arg(info.size())
          .arg(encoded, 0, 'f', 1)
          .arg(needed);
    }
  }
  // Decoding the first second is enough to know the file opens as audio.
  const ProcessResult probe = _run(
      runner, kLogOptions + QStringList{QStringLiteral("-i"), ffmpeg_file_argument(audio_path), QStringLiteral("-map"),
                                        QStringLiteral("0:a:0"), QStringLiteral("-t"), QStringLiteral("1"),
                                        QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
  if (!probe.succeeded()) return QStringLiteral("MP3-файл не читается: ") + _failure_text(probe);
  static const QRegularExpression duration_field(QStringLiteral("Duration: ") + kClock);
  const auto duration = duration_field.match(decode_process_output(probe.stderr_bytes));
  if (!duration.hasMatch() || _clock_seconds(duration) <= 0) return QStringLiteral("у MP3-файла нет длительности");
  return std::nullopt;
}

}  // namespace

ProcessResult run_ffmpeg(ProcessRunner& runner, const QStringList& arguments,
                         const std::optional<QString>& working_dir) {
  ProcessResult result = _run(runner, arguments, working_dir);
  if (!result.succeeded()) throw FfmpegError(_failure_text(result));
  return result;
}

// Absolute paths go through as they are.
QString ffmpeg_file_argument(const QString& path) {
  if (QDir::isAbsolutePath(path)) return path;
  return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

void extract_audio_mp3(ProcessRunner& runner, const QString& source_path, const QString& audio_path) {
  // FFmpeg's own words for an empty file are a guess at its format ("Invalid argument").
  if (const QFileInfo source(source_path); source.isFile() && source.size() == 0) {
    throw FfmpegError(QStringLiteral("Файл пустой: %1").arg(QDir::toNativeSeparators(source_path)));
  }
  _make_parent_folder(audio_path);
  const QFileInfo before(audio_path);
  const bool existed = before.exists();
  const QDateTime modified = before.lastModified();
  // A file this run began (cut short by a full disk or a stop, say) must not pass for audio
  // later; one FFmpeg never reached stays as it was.
  const auto remove_begun = [&] {
    const QFileInfo after(audio_path);
    if (after.exists() && (!existed || after.lastModified() != modified)) QFile::remove(audio_path);
  };
  ProcessResult result;
  try {
    result = _run(runner, QStringList{QStringLiteral("-y")} + kLogOptions +
                              QStringList{QStringLiteral("-i"), ffmpeg_file_argument(source_path),
                                          QStringLiteral("-vn"), QStringLiteral("-ac"), QStringLiteral("1"),
                                          QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-b:a"),
                                          QString::number(kMp3BitRate / 1000) + QLatin1Char('k'),
                                          ffmpeg_file_argument(audio_path)});
  } catch (...) {
    remove_begun();
    throw;
  }
  if (!result.succeeded()) {
    remove_begun();
    throw FfmpegError(_failure_text(result));
  }
  if (const auto problem = _audio_problem(runner, audio_path, decode_process_output(result.stderr_bytes))) {
    QFile::remove(audio_path);
    throw FfmpegError(QStringLiteral("%1.\n%2").arg(*problem, _failure_text(result)));
  }
}

std::optional<double> media_duration_seconds(ProcessRunner& runner, const QString& path) {
  ProcessRequest request;
  request.program = ffmpeg_executable();
  // Without an output FFmpeg only describes the input (and exits with an error for the missing
  // output): the header's length, no decoding.
  request.arguments = {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-i"),
                       ffmpeg_file_argument(path)};
  const ProcessResult result = runner.run(request);
  static const QRegularExpression duration(QStringLiteral(R"(Duration: (\d+):(\d\d):(\d\d(?:\.\d+)?))"));
  const QRegularExpressionMatch match = duration.match(decode_process_output(result.stderr_bytes));
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1).toDouble() * 3600 + match.captured(2).toDouble() * 60 + match.captured(3).toDouble();
}

}  // namespace glasopis

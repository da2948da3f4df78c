#include "media/ffmpeg_tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>

#include "build_config.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process_runner.h"

namespace glasopis {

namespace {

constexpr qsizetype kFailureTailLength = 1200;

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

QString _failure_text(const ProcessResult& result) {
  QString text;
  if (!result.stderr_bytes.isEmpty()) text = decode_process_output(result.stderr_bytes);
  else if (!result.stdout_bytes.isEmpty()) text = decode_process_output(result.stdout_bytes);
  else text = QStringLiteral("ffmpeg failed");
  return cp_right(trim_unicode(text), kFailureTailLength);
}

void _make_parent_folder(const QString& file_path) {
  const QString folder = QFileInfo(file_path).absolutePath();
  if (!QDir().mkpath(folder)) {
    throw FileWriteError(
        QStringLiteral("Не удалось создать папку %1").arg(QDir::toNativeSeparators(folder)));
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
  throw FfmpegError(QStringLiteral(
      "FFmpeg не найден. Готовая портативная сборка должна поставляться вместе с FFmpeg. "
      "Для запуска из исходников установите desktop-зависимости."));
}

QString ffmpeg_executable() {
  constexpr bool packaged = GLASOPIS_PACKAGED != 0;
  return _ffmpeg_executable(packaged, packaged ? QCoreApplication::applicationDirPath() : QString());
}

ProcessResult run_ffmpeg(ProcessRunner& runner, const QStringList& arguments) {
  ProcessRequest request;
  request.program = ffmpeg_executable();
  request.arguments = arguments;
  ProcessResult result = runner.run(request);
  if (!result.succeeded()) throw FfmpegError(_failure_text(result));
  return result;
}

// Absolute paths go through as they are.
QString ffmpeg_file_argument(const QString& path) {
  if (QDir::isAbsolutePath(path)) return path;
  return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

void extract_audio_mp3(ProcessRunner& runner, const QString& source_path, const QString& audio_path) {
  _make_parent_folder(audio_path);
  run_ffmpeg(runner, {QStringLiteral("-y"), QStringLiteral("-i"), ffmpeg_file_argument(source_path),
              QStringLiteral("-vn"), QStringLiteral("-ac"), QStringLiteral("1"),
              QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-b:a"),
              QStringLiteral("96k"), ffmpeg_file_argument(audio_path)});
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

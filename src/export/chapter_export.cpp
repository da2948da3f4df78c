#include "export/chapter_export.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryFile>

#include "core/chapters.h"
#include "core/process.h"
#include "core/time_references.h"
#include "core/timed_words.h"
#include "export/export_files.h"
#include "media/ffmpeg_tools.h"
#include "platform/files.h"

namespace glasopis {

namespace {

std::vector<Chapter> _job_chapters(const LocalJob& job) {
  std::vector<Chapter> chapters = parse_chapters_text(job.text(u"chapters"));
  if (chapters.empty())
    throw Error(QStringLiteral("У записи нет глав. Их создаёт AI-обработка: «Повторить AI-обработку»."));
  return chapters;
}

QString _suffix(const QString& path) { return QLatin1Char('.') + QFileInfo(path).suffix().toLower(); }

}  // namespace

void export_chapters_webvtt(const LocalJob& job, const QString& path) {
  // Like the subtitles, an empty tab gives an empty WebVTT file rather than an error.
  const std::vector<Chapter> chapters = parse_chapters_text(job.text(u"chapters"));
  make_export_folder(path);
  write_file_atomically(path, webvtt_chapters(chapters, recording_seconds(timed_words(job.words()))).toUtf8());
}

bool is_recording_with_chapters_path(const QString& path) {
  const QString suffix = _suffix(path);
  return suffix == QLatin1String(".mkv") || suffix == QLatin1String(".mp4");
}

void export_recording_with_chapters(ProcessRunner& runner, const LocalJob& job, const QString& path) {
  const std::vector<Chapter> chapters = _job_chapters(job);
  const QFileInfo source(job.source_path);
  if (job.source_path.isEmpty() || !source.isFile()) {
    throw Error(QStringLiteral("Исходный файл записи не найден: %1. Копию с главами сделать не из чего.")
                    .arg(QDir::toNativeSeparators(job.source_path)));
  }
  const QFileInfo target(path);
  if (target.exists() && target.canonicalFilePath() == source.canonicalFilePath()) {
    throw Error(QStringLiteral("Копия с главами не может заменить исходный файл: выберите другое имя."));
  }
  const bool mp4 = _suffix(path) == QLatin1String(".mp4");
  make_export_folder(path);

  // The last chapter ends with the recording; the file's own length is the surest one.
  double recording = media_duration_seconds(runner, job.source_path).value_or(0.0);
  if (!(recording > 0)) recording = recording_seconds(timed_words(job.words()));

  QTemporaryFile metadata(QDir::temp().filePath(QStringLiteral("glasopis-chapters-XXXXXX.txt")));
  if (!metadata.open())
    throw FileWriteError(QStringLiteral("Не удалось создать временный файл глав: %1").arg(metadata.errorString()));
  const QByteArray content = ffmetadata_chapters(chapters, recording).toUtf8();
  if (metadata.write(content) != content.size() || !metadata.flush())
    throw FileWriteError(QStringLiteral("Не удалось записать временный файл глав: %1").arg(metadata.errorString()));
  metadata.close();

  // FFmpeg writes beside the target under a name of its own; the target is replaced only by a
  // finished copy.
  const QString partial = QFileInfo(target.absoluteDir(), QStringLiteral(".%1.part").arg(target.fileName())).filePath();
  auto remove_partial = qScopeGuard([&] { QFile::remove(partial); });
  QStringList arguments{QStringLiteral("-hide_banner"),
                        QStringLiteral("-nostdin"),
                        QStringLiteral("-y"),
                        QStringLiteral("-i"),
                        ffmpeg_file_argument(job.source_path),
                        QStringLiteral("-f"),
                        QStringLiteral("ffmetadata"),
                        QStringLiteral("-i"),
                        ffmpeg_file_argument(metadata.fileName())};
  // MP4 holds only video and audio well; Matroska takes every stream the original has.
  if (mp4)
    arguments << QStringLiteral("-map") << QStringLiteral("0:v?") << QStringLiteral("-map") << QStringLiteral("0:a?");
  else
    arguments << QStringLiteral("-map") << QStringLiteral("0");
  arguments << QStringLiteral("-map_metadata") << QStringLiteral("0") << QStringLiteral("-map_chapters")
            << QStringLiteral("1") << QStringLiteral("-c") << QStringLiteral("copy") << QStringLiteral("-f")
            << (mp4 ? QStringLiteral("mp4") : QStringLiteral("matroska")) << ffmpeg_file_argument(partial);
  run_ffmpeg(runner, arguments);
  if (QFileInfo(partial).size() <= 0) throw FfmpegError(QStringLiteral("FFmpeg не записал копию с главами."));
  if (QFileInfo::exists(path) && !QFile::remove(path))
    throw FileWriteError(QStringLiteral("Не удалось заменить файл %1.").arg(QDir::toNativeSeparators(path)));
  if (!QFile::rename(partial, path))
    throw FileWriteError(
        QStringLiteral("Не удалось сохранить копию с главами: %1.").arg(QDir::toNativeSeparators(path)));
}

}  // namespace glasopis

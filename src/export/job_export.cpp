#include "export/job_export.h"

#include <QDir>

#include "core/text.h"
#include "core/display_format.h"

namespace glasopis {

const QStringList& result_keys() {
  static const QStringList keys = {QStringLiteral("transcript"), QStringLiteral("summary"),   QStringLiteral("notes"),
                                   QStringLiteral("guide"),      QStringLiteral("timestamps"), QStringLiteral("speakers"),
                                   QStringLiteral("checklist"),  QStringLiteral("faq"),        QStringLiteral("subtitles"),
                                   QStringLiteral("post")};
  return keys;
}

std::optional<QString> job_result_text(const LocalJob& job, const QString& key) {
  if (key == QLatin1String("transcript")) return job.transcript;
  if (key == QLatin1String("summary")) return job.summary;
  if (key == QLatin1String("notes")) return job.notes;
  if (key == QLatin1String("guide")) return job.guide;
  if (key == QLatin1String("timestamps")) return job.timestamps;
  if (key == QLatin1String("speakers")) return job.speakers;
  if (key == QLatin1String("checklist")) return job.checklist;
  if (key == QLatin1String("faq")) return job.faq;
  if (key == QLatin1String("subtitles")) return job.subtitles;
  if (key == QLatin1String("post")) return job.post;
  return std::nullopt;
}

QString export_content(const LocalJob& job, const QString& key) {
  const QString text = job_result_text(job, key).value_or(QString());
  if (key == QLatin1String("transcript")) {
    return QStringLiteral("# Полная транскрибация\n\n") + trim_unicode(text) + QLatin1Char('\n');
  }
  return text;
}

QString proposed_export_path(const LocalJob& job, const QString& key, const QString& exports_dir) {
  return QDir(exports_dir).filePath(safe_file_stem(job.original_filename) + QLatin1Char('-') + key);
}

QString export_filters(const QString& key) {
  if (key == QLatin1String("subtitles")) return QStringLiteral("SubRip subtitles (*.srt);;Text (*.txt)");
  return QStringLiteral("Markdown (*.md);;Word (*.docx);;Text (*.txt)");
}

}  // namespace glasopis

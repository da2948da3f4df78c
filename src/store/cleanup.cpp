#include "store/cleanup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "core/display_format.h"
#include "core/text.h"
#include "platform/files.h"
#include "store/job.h"
#include "store/job_backups.h"

namespace glasopis {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;
using json = nlohmann::ordered_json;

namespace {

QString _native(const QString& path) { return QDir::toNativeSeparators(path); }

QStringList _screenshot_paths(const LocalJob& job) {
  QStringList paths;
  for (const json& entry : job.screenshots()) {
    if (!entry.is_string()) {
      throw JobDataError(QStringLiteral("Список снимков экрана задания %1 содержит не путь к файлу.").arg(job.id));
    }
    paths.append(from_utf8(entry.get<std::string>()));
  }
  return paths;
}

// Paths naming the same file (through links, "..", or another spelling) keep only the first.
QStringList _unique_paths(const QStringList& paths) {
  QStringList unique;
  QSet<QString> seen;
  for (const QString& path : paths) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString key = canonical.isEmpty() ? path : canonical;
    if (seen.contains(key)) continue;
    seen.insert(key);
    unique.append(path);
  }
  return unique;
}

QStringList _job_file_paths(const LocalJob& job) {
  QStringList paths;
  for (const std::optional<QString>& path :
       {std::optional<QString>(job.source_path), job.audio_path, job.full_transcript_path}) {
    if (path && !path->isEmpty()) paths.append(*path);
  }
  paths.append(_screenshot_paths(job));
  return _unique_paths(paths);
}

// The form that tells whether two paths name one file.
QString _file_key(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? path : canonical;
}

// The files the program made for the job: its MP3, full transcript and screenshots. A path that
// names the source itself is not among them: the user's recording never goes this way.
QStringList _made_file_paths(const LocalJob& job) {
  const QString source = job.source_path.isEmpty() ? QString() : _file_key(job.source_path);
  QStringList made;
  for (const QString& path : _job_file_paths(job)) {
    if (path != job.source_path && _file_key(path) != source) made.append(path);
  }
  return made;
}

// A screenshot folder named after the job belongs to the job alone and goes with it whole.
QStringList _job_directory_paths(const LocalJob& job) {
  QStringList folders;
  for (const QString& path : _screenshot_paths(job)) {
    const QString folder = QFileInfo(path).path();
    if (QFileInfo(folder).fileName() == job.id) folders.append(folder);
  }
  return _unique_paths(folders);
}

}  // namespace

namespace job_cleanup {

std::vector<JobCleanupItem> list(Connection& connection) {
  // Every job of the library, with only the columns that name its files, all of them in the
  // index made for this list: a library of thousands of lecture transcripts reads in
  // milliseconds this way.
  Statement select = connection.prepare(
      "SELECT id, original_filename, status, source_path, audio_path, full_transcript_path, screenshots_json "
      "FROM local_jobs ORDER BY created_at DESC");
  std::vector<JobCleanupItem> items;
  while (select.step()) {
    LocalJob job;
    job.id = select.text(0);
    job.original_filename = select.text(1);
    job.status = select.text(2);
    job.source_path = select.text(3);
    job.audio_path = select.optional_text(4);
    job.full_transcript_path = select.optional_text(5);
    job.screenshots_json = select.text(6);
    qlonglong existing = 0;
    qlonglong size = 0;
    for (const QString& path : _job_file_paths(job)) {
      const QFileInfo info(path);
      if (!info.isFile()) continue;
      ++existing;
      size += info.size();
    }
    items.push_back({.job_id = job.id,
                     .original_filename = job.original_filename,
                     .status = job.status,
                     .existing_files = existing,
                     .size_bytes = size});
  }
  return items;
}

QStringList source_files(Connection& connection, const QStringList& job_ids) {
  QStringList sources;
  QSet<QString> seen;
  for (const QString& job_id : job_ids) {
    LocalJob job;
    try {
      job = job_rows::get(connection, job_id);
    } catch (const JobNotFoundError&) {
      continue;  // gone meanwhile: nothing of it goes to the trash
    }
    if (job.source_path.isEmpty() || !QFileInfo(job.source_path).isFile()) continue;
    const QString key = _file_key(job.source_path);
    if (seen.contains(key)) continue;
    seen.insert(key);
    sources.append(job.source_path);
  }
  return sources;
}

namespace {

// What a deletion call has done so far.
struct _DeletionTotals : DeletionTotals {
  // Whether the originals go to the trash or stay where they are (and count in neither list).
  bool trash_sources = true;
  QSet<QString> sources_seen;
};

void _set_deletion_mark(Connection& connection, const QString& job_id, bool marked) {
  Transaction transaction(connection, job_rows::kWrite);
  Statement statement = connection.prepare(marked ? "INSERT OR IGNORE INTO local_job_deletions (job_id) VALUES (?)"
                                                  : "DELETE FROM local_job_deletions WHERE job_id = ?");
  statement.bind(1, job_id);
  statement.run();
  transaction.commit();
}

// One job, completely or not at all: the mark first, then the files, then the rows and the mark
// in one transaction. Files are not part of the database's transaction, so a deletion cut short
// after its first file is completed by the next one (see _complete_interrupted_deletions) rather
// than leaving a row whose original is already in the trash.
void _delete_job(Connection& connection, const LocalJob& job, _DeletionTotals& totals) {
  _set_deletion_mark(connection, job.id, true);
  try {
    // The user's own recording goes to the system trash, never away for good; where the trash
    // refuses it (none on that volume, no permission) it stays where it is.
    if (totals.trash_sources && !job.source_path.isEmpty() && QFileInfo(job.source_path).isFile()) {
      const QString key = _file_key(job.source_path);
      if (!totals.sources_seen.contains(key)) {
        totals.sources_seen.insert(key);
        if (move_to_trash(job.source_path))
          ++totals.sources_trashed;
        else
          totals.sources_kept.append(_native(job.source_path));
      }
    }
    for (const QString& path : _made_file_paths(job)) {
      if (!QFileInfo(path).isFile()) continue;
      QFile file(path);
      if (!file.remove()) {
        throw JobFileError(QStringLiteral("Не удалось удалить файл %1: %2").arg(_native(path), file.errorString()));
      }
      ++totals.files_removed;
    }
  } catch (...) {
    // A file that will not go keeps the job as it is, with the files already gone gone; a later
    // deletion tries again.
    try {
      _set_deletion_mark(connection, job.id, false);
    } catch (const DatabaseError&) {
      // Then the next deletion completes it.
    }
    throw;
  }
  for (const QString& folder : _job_directory_paths(job)) {
    const QFileInfo info(folder);
    // A link is not the job's folder: following it would empty whatever it points at.
    if (!info.isDir() || info.isSymLink()) continue;
    QDir(folder).removeRecursively();
  }
  Transaction transaction(connection, job_rows::kWrite);
  Statement remove = connection.prepare("DELETE FROM local_jobs WHERE id = ?");
  remove.bind(1, job.id);
  remove.run();
  totals.jobs_removed += connection.changes();
  job_backups::remove(connection, job.id);
  job_backups::remove_kept(connection, job.id);
  for (const char* sql :
       {"DELETE FROM local_job_segments WHERE job_id = ?", "DELETE FROM local_job_deletions WHERE job_id = ?",
        "DELETE FROM glossary_off_jobs WHERE job_id = ?"}) {
    Statement statement = connection.prepare(sql);
    statement.bind(1, job.id);
    statement.run();
  }
  transaction.commit();
}

int _complete_interrupted_deletions(Connection& connection, _DeletionTotals& totals) {
  QStringList marked;
  {
    Statement select = connection.prepare("SELECT job_id FROM local_job_deletions");
    while (select.step()) marked << select.text(0);
  }
  int completed = 0;
  for (const QString& job_id : marked) {
    try {
      _delete_job(connection, job_rows::get(connection, job_id), totals);
      ++completed;
    } catch (const JobNotFoundError&) {
      _set_deletion_mark(connection, job_id, false);
    }
  }
  return completed;
}

}  // namespace

int complete_interrupted(Connection& connection) {
  _DeletionTotals totals;
  return _complete_interrupted_deletions(connection, totals);
}

DeletionTotals delete_completely(Connection& connection, const QStringList& job_ids, bool trash_sources) {
  _DeletionTotals totals;
  totals.trash_sources = trash_sources;
  // A deletion cut short earlier is completed first: the user asked for it.
  _complete_interrupted_deletions(connection, totals);
  // Every job is looked up before anything goes: a call that names a missing one does nothing.
  std::vector<LocalJob> jobs;
  QSet<QString> named;
  for (const QString& job_id : job_ids) {
    if (named.contains(job_id)) continue;
    named.insert(job_id);
    jobs.push_back(job_rows::get(connection, job_id));
  }
  for (const LocalJob& job : jobs) _delete_job(connection, job, totals);
  return totals;
}

}  // namespace job_cleanup

QString trash_forecast_text(qsizetype sources) {
  if (sources <= 0) return QStringLiteral("Исходных записей на диске нет.");
  const QString records = count_text(sources, u"исходная запись", u"исходные записи", u"исходных записей");
  return plural_form(sources, u"1", u"2", u"5") == QLatin1String("1")
             ? QStringLiteral("В корзину будет перемещена %1.").arg(records)
             : QStringLiteral("В корзину будут перемещены %1.").arg(records);
}

QString deletion_result_text(const DeletionTotals& result) {
  QString text = QStringLiteral("Удалено файлов: %1. Удалено записей: %2.\nИсходные записи перемещены в корзину: %3.")
                     .arg(result.files_removed)
                     .arg(result.jobs_removed)
                     .arg(result.sources_trashed);
  const QStringList& kept = result.sources_kept;
  if (!kept.isEmpty()) {
    text +=
        QStringLiteral("\nКорзина не приняла исходные записи, они остались на месте:\n") + kept.join(QLatin1Char('\n'));
  }
  return text;
}

}  // namespace glasopis

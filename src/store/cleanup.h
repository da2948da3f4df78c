#pragma once
// Jobs and their files on disk: what each of the newest jobs still keeps there, and the deletion of
// jobs completely (the user's recording to the system trash, the files the program made deleted,
// the rows gone), marked in `local_job_deletions` so that a deletion a killed program left half
// done is completed later.
#include <QString>
#include <QStringList>
#include <vector>

#include "store/sqlite.h"

namespace glasopis {

// One job of the cleanup list.
struct JobCleanupItem {
  QString job_id;
  QString original_filename;
  QString status;
  // The job's files that exist as regular files now, and their total size.
  qlonglong existing_files = 0;
  qlonglong size_bytes = 0;

  bool operator==(const JobCleanupItem&) const = default;
};

// What a deletion has done.
struct DeletionTotals {
  qlonglong files_removed = 0;
  qlonglong jobs_removed = 0;
  // A source shared by two jobs counts once.
  qlonglong sources_trashed = 0;
  // Native paths of sources the trash refused; they stay put.
  QStringList sources_kept;

  bool operator==(const DeletionTotals&) const = default;
};

// The line of the question before a deletion about the originals ("В корзину будут перемещены
// 2 исходные записи."), and the text after it; the window and the command line say the same.
QString trash_forecast_text(qsizetype sources);
QString deletion_result_text(const DeletionTotals& result);

namespace job_cleanup {

// Every job, newest first. Throws JobDataError when a job's screenshot list cannot be read.
std::vector<JobCleanupItem> list(sqlite::Connection& connection);
// See LocalJobStore::job_source_files.
QStringList source_files(sqlite::Connection& connection, const QStringList& job_ids);
// See LocalJobStore::delete_jobs_completely.
DeletionTotals delete_completely(sqlite::Connection& connection, const QStringList& job_ids, bool trash_sources);
// See LocalJobStore::complete_interrupted_deletions.
int complete_interrupted(sqlite::Connection& connection);

}  // namespace job_cleanup

}  // namespace glasopis

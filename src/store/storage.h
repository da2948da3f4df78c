#pragma once
// The job store: one SQLite table `local_jobs`, one row per job, shared by the window and both
// workers through the database file alone. LocalJobStore is the one door the rest of the program
// uses; the rows (job.h), the segments and speeds (segments.h), the retry backups
// (job_backups.h), the cleanup (cleanup.h) and the tables themselves (schema.h) are its parts.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "store/cleanup.h"
#include "store/job.h"
#include "store/segments.h"
#include "store/sqlite.h"

namespace glasopis {

// How many jobs of the whole library share a status and a provider (and, for failed jobs, an
// error text): what the window counts without listing every job.
struct JobStateCount {
  QString status;
  QString provider;
  std::optional<QString> error;  // failed jobs only
  int count = 0;

  bool operator==(const JobStateCount&) const = default;
};

// The newest jobs as the window polls them, on one read connection kept open between polls.
// Before reading, a poll asks SQLite whether any other connection has written since the last one
// (and whether the database path still names the same file): when nothing has, it reads nothing.
// When something has, it reads the ids and update times of the listed rows, which sit before the
// long texts in a row, and the short columns only of rows that are new or whose update time moved.
// Not thread-safe: one reader per thread.
class JobListReader {
 public:
  // Opens nothing yet: the first poll opens the connection and reads the whole list.
  JobListReader(QString database_path, int limit);
  ~JobListReader();
  JobListReader(const JobListReader&) = delete;
  JobListReader& operator=(const JobListReader&) = delete;

  // Brings jobs() up to date; true when the list differs from the one before. Throws DatabaseError
  // (the list stays as it was and the next poll reads it all again).
  bool poll();
  // The newest `limit` summaries, newest first, as of the last poll.
  const std::vector<LocalJobSummary>& jobs() const { return jobs_; }
  // The jobs of the whole library by state, as of the last poll that found a change.
  const std::vector<JobStateCount>& state_counts() const { return state_counts_; }
  // More rows for a list the user scrolled to its end: the next poll reads up to `limit` jobs.
  void set_limit(int limit);
  int limit() const { return limit_; }
  // The full row of a listed job, read again only when its listed update time moved since it was
  // last read here. Throws JobNotFoundError.
  const LocalJob& job(const QString& job_id);
  // The row job() would give without reading anything, or null when it would read.
  const LocalJob* fresh_job(const QString& job_id) const;
  // Keeps `job`, read elsewhere (beside the window), as if job() had read it.
  void keep_job(LocalJob job);
  // The next poll reads the whole list and the next job() its row, whatever SQLite says.
  void forget();

 private:
  struct State;
  QString database_path_;
  int limit_;
  std::unique_ptr<State> state_;
  std::vector<LocalJobSummary> jobs_;
  std::vector<JobStateCount> state_counts_;
};

class LocalJobStore {
 public:
  // Creates the database file's folder when missing, then creates or migrates the table.
  // Throws DatabaseError with a message naming the file.
  explicit LocalJobStore(const QString& database_path);

  const QString& database_path() const { return database_path_; }

  // A new "queued" job for the media file at `source_path`.
  LocalJob create_job(const QString& source_path, const QString& provider) const;
  // Sets the given columns and stamps `updated_at`; no fields writes nothing. Gives the stored
  // row afterwards. Throws JobNotFoundError for an unknown id, std::invalid_argument for a name
  // that is not a column of the table.
  LocalJob update_job(const QString& job_id, const JobFields& fields) const;
  // Throws JobNotFoundError.
  LocalJob get_job(const QString& job_id) const;
  // The job's short columns: its name and state without reading its texts and words. Throws
  // JobNotFoundError.
  LocalJobSummary get_job_summary(const QString& job_id) const;
  // At most `limit` jobs, newest first.
  std::vector<LocalJob> list_jobs(int limit = 100) const;
  // The same jobs in the same order as list_jobs, short columns only: cheap enough to poll.
  std::vector<LocalJobSummary> list_job_summaries(int limit = 100) const;
  // Adds segments of a running transcription in one small transaction.
  void append_job_segments(const QString& job_id, const std::vector<JobSegment>& segments) const;
  // The job's stored segments in the order they were added.
  std::vector<JobSegment> job_segments(const QString& job_id) const;
  void clear_job_segments(const QString& job_id) const;

  // Local Whisper's speed with `model` on its last run: seconds of work per second of recording.
  void record_transcription_speed(const QString& model, double seconds_per_second) const;
  std::optional<double> transcription_speed(const QString& model) const;

  // Marks every job left in an active status as failed; gives the number of jobs changed. A job
  // whose retried run was interrupted gets its earlier result back (see restore_job_backup).
  int recover_interrupted_jobs() const;

  // Queues a job again: when it has a transcript, its result columns are first copied into the
  // table `local_job_backups` (replacing an earlier copy), then `reset` is applied, in one
  // transaction. Throws JobNotFoundError.
  // With `keep_previous` the result, with the user's corrections and speaker names, is also kept
  // beyond the retry (see restore_kept_result); without it an earlier kept result goes.
  LocalJob reset_job_for_retry(const QString& job_id, const JobFields& reset, bool keep_previous = false) const;
  // The retried run failed or was stopped: the saved result goes back into the row with status
  // "done", `error` = `error_text` and kept_result_message(), and the copy is removed. Nothing
  // when the job has no saved result.
  std::optional<LocalJob> restore_job_backup(const QString& job_id, const QString& error_text) const;
  // update_job for the run's last write: the run has a new result, so the saved one is dropped
  // in the same transaction.
  LocalJob finish_job(const QString& job_id, const JobFields& fields) const;
  bool has_job_backup(const QString& job_id) const;
  // The result kept through a retry goes back into the row, status "done", no error, `message`;
  // the copy is removed. Nothing when the job has none.
  std::optional<LocalJob> restore_kept_result(const QString& job_id, const QString& message) const;
  bool has_kept_result(const QString& job_id) const;

  // One item per job, newest first.
  // Throws JobDataError when a job's screenshot list cannot be read.
  std::vector<JobCleanupItem> list_job_cleanup() const;
  // The source files of these jobs that exist now, each once (two jobs of one recording name
  // it once): what a deletion would move to the trash. A job no longer there adds nothing.
  QStringList job_source_files(const QStringList& job_ids) const;
  // Removes each job completely: its source (the user's recording) goes to the system trash, the
  // files the program made (MP3, full transcript, screenshots and the screenshot folder named
  // after the job) are deleted, then its row and its saved result. Gives what was done.
  // Each job goes completely or not at all: a file that cannot be removed (JobFileError) keeps
  // that job's row (files already deleted or trashed stay so) and stops the call, jobs before it
  // are gone; a missing job (JobNotFoundError) stops the call before anything goes. A deletion a
  // killed program left half done is completed first.
  // With `trash_sources` false the originals stay where they are and count in neither list.
  DeletionTotals delete_jobs_completely(const QStringList& job_ids, bool trash_sources = true) const;
  // Completes the deletions a killed program left half done (the service does this at start);
  // gives how many. Throws JobFileError when a file still cannot be removed.
  int complete_interrupted_deletions() const;

 private:
  sqlite::Connection _connect() const;
  void _init() const;

  QString database_path_;
};

}  // namespace glasopis

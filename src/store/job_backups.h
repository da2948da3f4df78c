#pragma once
// The result a job had before it was queued again: one row per job in `local_job_backups`, kept
// while the retried run is unfinished, so that a failed, stopped or interrupted retry can put the
// earlier result back instead of leaving an empty job. Used inside the job store's own
// transactions.
#include <QString>
#include <vector>

#include "core/output_kinds.h"
#include "store/sqlite.h"

namespace glasopis::job_backups {

// The output kinds whose texts a backup holds: every one but the transcript, which has its own
// place in the lists. The schema creates a column for each.
std::vector<const OutputKind*> output_columns();
// Copies the job's result columns (and the provider that made them), replacing an earlier copy.
void save(sqlite::Connection& connection, const QString& job_id, double now);
bool exists(sqlite::Connection& connection, const QString& job_id);
// Writes the copy back into the job row with status "done", `error` and `message`, and removes
// the copy. False when the job has none.
bool restore(sqlite::Connection& connection, const QString& job_id, const QString& error, const QString& message,
             double now);
void remove(sqlite::Connection& connection, const QString& job_id);

// A result the user asked to keep through a retry (it holds their corrections or speaker names):
// one row per job in `local_job_kept_results`, with the corrected words, the words as first
// recognised and the speaker names too. Unlike the backup it outlives the retry, until the user
// brings it back, retries again or deletes the job.
void save_kept(sqlite::Connection& connection, const QString& job_id, double now);
bool kept_exists(sqlite::Connection& connection, const QString& job_id);
// Writes the kept result into the job row with status "done", no error and `message`, and removes
// it. False when the job has none.
bool restore_kept(sqlite::Connection& connection, const QString& job_id, const QString& message, double now);
void remove_kept(sqlite::Connection& connection, const QString& job_id);

}  // namespace glasopis::job_backups

#pragma once
// The result a job had before it was queued again: one row per job in `local_job_backups`, kept
// while the retried run is unfinished, so that a failed, stopped or interrupted retry can put the
// earlier result back instead of leaving an empty job. Used inside the job store's own
// transactions.
#include <QString>

#include "store/sqlite.h"

namespace glasopis::job_backups {

// Creates the table when missing.
void create_table(sqlite::Connection& connection);
// Copies the job's result columns (and the provider that made them), replacing an earlier copy.
void save(sqlite::Connection& connection, const QString& job_id, double now);
bool exists(sqlite::Connection& connection, const QString& job_id);
// Writes the copy back into the job row with status "done", `error` and `message`, and removes
// the copy. False when the job has none.
bool restore(sqlite::Connection& connection, const QString& job_id, const QString& error, const QString& message,
             double now);
void remove(sqlite::Connection& connection, const QString& job_id);

}  // namespace glasopis::job_backups

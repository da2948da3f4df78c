/*
 * Keeps a running transcription's finished segments in `local_job_segments` and each model's last
 * measured speed in `transcription_speeds`. append() writes a whole batch inside one write
 * transaction, list() reads a job's segments back in insertion order, and clear() drops them all;
 * record_speed() and speed() write and read one row per model.
 */
#include "store/segments.h"

#include "store/job.h"

namespace glasopis::job_segments {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

void append(Connection& connection, const QString& job_id, const std::vector<JobSegment>& segments) {
  // An empty batch returns before any transaction is opened.
  if (segments.empty()) return;
  Transaction transaction(connection, job_rows::kWrite);
  Statement insert =
      connection.prepare("INSERT INTO local_job_segments (job_id, start, \"end\", data) VALUES (?, ?, ?, ?)");
  for (const JobSegment& segment : segments) {
    // The one prepared statement serves every segment, so it is reset before each new binding.
    insert.reset();
    insert.bind(1, job_id).bind(2, segment.start).bind(3, segment.end).bind(4, segment.data);
    insert.run();
  }
  // Commit comes only after every row has run; a throw from run() leaves it unreached.
  transaction.commit();
}

std::vector<JobSegment> list(Connection& connection, const QString& job_id) {
  Statement select =
      connection.prepare("SELECT start, \"end\", data FROM local_job_segments WHERE job_id = ? ORDER BY rowid");
  select.bind(1, job_id);
  std::vector<JobSegment> segments;
  while (select.step()) segments.push_back({select.real(0), select.real(1), select.text(2)});
  return segments;
}

void clear(Connection& connection, const QString& job_id) {
  Statement remove = connection.prepare("DELETE FROM local_job_segments WHERE job_id = ?");
  remove.bind(1, job_id);
  remove.run();
}

void record_speed(Connection& connection, const QString& model, double seconds_per_second) {
  Statement upsert = connection.prepare(
      "INSERT INTO transcription_speeds (model, seconds_per_second, measured_at) VALUES (?, ?, ?) "
      "ON CONFLICT (model) DO UPDATE SET seconds_per_second = excluded.seconds_per_second, "
      "measured_at = excluded.measured_at");
  // A model's new measurement replaces its old one, with the time it was taken.
  upsert.bind(1, model).bind(2, seconds_per_second).bind(3, job_rows::now());
  upsert.run();
}

std::optional<double> speed(Connection& connection, const QString& model) {
  Statement select = connection.prepare("SELECT seconds_per_second FROM transcription_speeds WHERE model = ?");
  select.bind(1, model);
  // A model never measured gives no value.
  if (!select.step()) return std::nullopt;
  return select.real(0);
}

}  // namespace glasopis::job_segments

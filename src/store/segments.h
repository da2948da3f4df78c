#pragma once
// What a transcription leaves beside the job row while it runs: the finished segments of a run
// still under way or cut short (`local_job_segments`, they go with the job), and local Whisper's
// speed per model (`transcription_speeds`), for the expected time of the next run.
#include <QString>
#include <optional>
#include <vector>

#include "store/sqlite.h"

namespace glasopis {

// One finished stretch of a transcription, kept while the engine goes on so that a stopped or
// interrupted job can continue after it. `data` is the engine's own JSON for the stretch.
struct JobSegment {
  double start = 0;
  double end = 0;
  QString data;

  bool operator==(const JobSegment&) const = default;
};

namespace job_segments {

// Adds segments of a running transcription in one small transaction.
void append(sqlite::Connection& connection, const QString& job_id, const std::vector<JobSegment>& segments);
// The job's stored segments in the order they were added.
std::vector<JobSegment> list(sqlite::Connection& connection, const QString& job_id);
void clear(sqlite::Connection& connection, const QString& job_id);

// Local Whisper's speed with `model` on its last run: seconds of work per second of recording.
void record_speed(sqlite::Connection& connection, const QString& model, double seconds_per_second);
std::optional<double> speed(sqlite::Connection& connection, const QString& model);

}  // namespace job_segments

}  // namespace glasopis

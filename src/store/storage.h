#pragma once
// The job store: one SQLite table `local_jobs`, one row per job, shared by the window and both
// workers through the database file alone.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/output_kinds.h"
#include "store/sqlite.h"

namespace glasopis {

using sqlite::DatabaseError;

// No row has this id.
class JobNotFoundError : public Error {
 public:
  explicit JobNotFoundError(const QString& job_id);
  const QString& job_id() const { return job_id_; }

 private:
  QString job_id_;
};

// A job's stored word or screenshot list is not a JSON list.
class JobDataError : public Error {
 public:
  using Error::Error;
};

// A job's file could not be deleted (in use, no permission).
class JobFileError : public Error {
 public:
  using Error::Error;
};

// The statuses a job goes through.
namespace job_status {
inline constexpr QLatin1String queued{"queued"};
inline constexpr QLatin1String extracting_audio{"extracting_audio"};
inline constexpr QLatin1String transcribing{"transcribing"};
inline constexpr QLatin1String processing{"processing"};
inline constexpr QLatin1String done{"done"};
inline constexpr QLatin1String error{"error"};
}  // namespace job_status

// "queued", "extracting_audio", "transcribing", "processing": a job in one of these is unfinished.
const QStringList& active_job_statuses();

// The message of a job whose retried run failed and that got its earlier result back
// ("Повтор не удался, сохранен прежний результат.").
QString kept_result_message();

// A snapshot of one row of `local_jobs`. The store hands out fresh copies; changing a copy
// changes nothing stored. Times are wall-clock seconds since the Unix epoch.
struct LocalJob {
  QString id;
  QString source_path;
  QString original_filename;
  QString provider;
  QString status;
  double created_at = 0;
  double updated_at = 0;
  std::optional<QString> audio_path;
  QString transcript;
  QString words_json;
  // Every other output kind's text (see output_kinds()), by key: outputs["summary"].
  OutputTexts outputs;
  std::optional<QString> error;
  std::optional<QString> message;
  std::optional<QString> language;
  std::optional<double> language_probability;
  std::optional<double> transcription_seconds;
  std::optional<double> processing_seconds;
  std::optional<QString> full_transcript_path;
  QString screenshots_json;
  std::optional<double> synced_at;
  // The words as transcribed, kept by the first correction; empty while nothing was corrected.
  QString original_words_json;
  // Speaker label → the name the user gave it, a JSON object.
  QString speaker_names_json = QStringLiteral("{}");

  // `words_json` parsed: a JSON array of word records, keys and their order as stored.
  // An empty text gives an empty array. Throws JobDataError when the text is not a JSON array.
  nlohmann::ordered_json words() const;
  // `screenshots_json` parsed: a JSON array of path texts. Same rules as words().
  nlohmann::ordered_json screenshots() const;
  // The text of output kind `key`, the transcript included. Throws std::out_of_range for a key
  // that is no output kind.
  const QString& text(QStringView key) const;

  bool operator==(const LocalJob&) const = default;
};

// The short columns of a job: what a list of jobs shows and what tells that a job changed,
// without the transcript and the other long texts.
struct LocalJobSummary {
  QString id;
  QString original_filename;
  QString provider;
  QString status;
  double created_at = 0;
  double updated_at = 0;
  std::optional<QString> error;
  std::optional<QString> message;

  bool operator==(const LocalJobSummary&) const = default;
};

// Every stored field of `job` as one JSON object, under its column name in table order: texts
// as texts (the JSON columns too, as stored), absent values null, times in seconds. The one
// form a job takes as JSON: the command line shows it, and the web sync and the JSON export take
// their fields from it.
nlohmann::ordered_json job_record_json(const LocalJob& job);

// The columns of LocalJobSummary as a select list, each name after `prefix` ("j." for a join),
// and the reader of such a row from column `first` on.
std::string job_summary_columns(std::string_view prefix = {});
LocalJobSummary read_job_summary(const sqlite::Statement& row, int first = 0);
// One finished stretch of a transcription, kept while the engine goes on so that a stopped or
// interrupted job can continue after it. `data` is the engine's own JSON for the stretch.
struct JobSegment {
  double start = 0;
  double end = 0;
  QString data;

  bool operator==(const JobSegment&) const = default;
};

// A new value for one column: a text, a real number, or absent (SQL NULL).
class JobValue {
 public:
  JobValue(std::nullopt_t) {}
  JobValue(const QString& text) : text_(text), kind_(Kind::Text) {}
  JobValue(const char* utf8) : JobValue(QString::fromUtf8(utf8)) {}
  JobValue(QLatin1String text) : JobValue(QString(text)) {}
  JobValue(double number) : number_(number), kind_(Kind::Real) {}
  JobValue(int number) : JobValue(static_cast<double>(number)) {}
  JobValue(const std::optional<QString>& text) {
    if (text) *this = JobValue(*text);
  }
  JobValue(const std::optional<double>& number) {
    if (number) *this = JobValue(*number);
  }

  bool is_absent() const { return kind_ == Kind::Absent; }
  bool is_text() const { return kind_ == Kind::Text; }
  bool is_real() const { return kind_ == Kind::Real; }
  const QString& text() const { return text_; }
  double real() const { return number_; }

 private:
  enum class Kind { Absent, Text, Real };
  QString text_;
  double number_ = 0;
  Kind kind_ = Kind::Absent;
};

// Column name → new value, applied in this order. Names must be columns of `local_jobs`.
using JobFields = std::vector<std::pair<QString, JobValue>>;

// A column of `local_jobs` that code may write: only the names below exist, so a misspelt column
// does not compile.
struct JobColumn {
  QLatin1String name;
};
namespace column {
inline constexpr JobColumn status{QLatin1String("status")};
inline constexpr JobColumn provider{QLatin1String("provider")};
inline constexpr JobColumn audio_path{QLatin1String("audio_path")};
inline constexpr JobColumn transcript{QLatin1String("transcript")};
inline constexpr JobColumn words_json{QLatin1String("words_json")};
inline constexpr JobColumn error{QLatin1String("error")};
inline constexpr JobColumn message{QLatin1String("message")};
inline constexpr JobColumn language{QLatin1String("language")};
inline constexpr JobColumn language_probability{QLatin1String("language_probability")};
inline constexpr JobColumn transcription_seconds{QLatin1String("transcription_seconds")};
inline constexpr JobColumn processing_seconds{QLatin1String("processing_seconds")};
inline constexpr JobColumn full_transcript_path{QLatin1String("full_transcript_path")};
inline constexpr JobColumn screenshots_json{QLatin1String("screenshots_json")};
inline constexpr JobColumn synced_at{QLatin1String("synced_at")};
inline constexpr JobColumn original_words_json{QLatin1String("original_words_json")};
inline constexpr JobColumn speaker_names_json{QLatin1String("speaker_names_json")};
}  // namespace column

// Typed updates: JobUpdate().set(column::status, job_status::done).set(column::error, std::nullopt)
class JobUpdate {
 public:
  JobUpdate& set(JobColumn column, JobValue value) {
    fields_.emplace_back(QString(column.name), std::move(value));
    return *this;
  }
  // The column of an output kind (every kind has one, under its key).
  JobUpdate& set(const OutputKind& kind, JobValue value) {
    fields_.emplace_back(kind.key_text(), std::move(value));
    return *this;
  }
  // The text of output kind `key`; std::out_of_range for a key that is no kind.
  JobUpdate& set_output(QStringView key, JobValue value);
  const JobFields& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  JobFields fields_;
};

// The line of the question before a deletion about the originals ("В корзину будут перемещены
// 2 исходные записи."), and the text after it; the window and the command line say the same.
QString trash_forecast_text(qsizetype sources);
QString deletion_result_text(const QVariantMap& result);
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

// What a deletion call has done so far (storage.cpp).
struct _DeletionTotals;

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

  // One map per job of the 500 newest, newest first, with exactly these keys:
  //   "jobId" (QString), "originalFilename" (QString), "status" (QString),
  //   "existingFiles" (qlonglong: the job's files that exist as regular files now),
  //   "sizeBytes" (qlonglong: their total size).
  // Throws JobDataError when a job's screenshot list cannot be read.
  QVariantList list_job_cleanup() const;
  // The source files of these jobs that exist now, each once (two jobs of one recording name
  // it once): what a deletion would move to the trash. A job no longer there adds nothing.
  QStringList job_source_files(const QStringList& job_ids) const;
  // Removes each job completely: its source (the user's recording) goes to the system trash, the
  // files the program made (MP3, full transcript, screenshots and the screenshot folder named
  // after the job) are deleted, then its row and its saved result. Gives
  //   {"filesRemoved": qlonglong, "jobsRemoved": qlonglong,
  //    "sourcesTrashed": qlonglong (a source shared by two jobs counts once),
  //    "sourcesKept": QStringList (native paths of sources the trash refused; they stay put)}.
  // Each job goes completely or not at all: a file that cannot be removed (JobFileError) keeps
  // that job's row (files already deleted or trashed stay so) and stops the call, jobs before it
  // are gone; a missing job (JobNotFoundError) stops the call before anything goes. A deletion a
  // killed program left half done is completed first.
  // With `trash_sources` false the originals stay where they are and count in neither list.
  QVariantMap delete_jobs_completely(const QStringList& job_ids, bool trash_sources = true) const;
  // Completes the deletions a killed program left half done (the service does this at start);
  // gives how many. Throws JobFileError when a file still cannot be removed.
  int complete_interrupted_deletions() const;

 private:
  sqlite::Connection _connect() const;
  void _delete_job(sqlite::Connection& connection, const LocalJob& job, _DeletionTotals& totals) const;
  int _complete_interrupted_deletions(sqlite::Connection& connection, _DeletionTotals& totals) const;
  void _init() const;

  QString database_path_;
};

}  // namespace glasopis

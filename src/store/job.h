#pragma once
// One row of the job table `local_jobs`: the job as the program sees it, the values and columns a
// write may set, and the reading and writing of rows on a connection the caller holds (the
// store's other parts run them inside their own transactions).
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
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

namespace job_rows {

// Every write takes the write lock at its start. Preparing a write to local_jobs opens the
// search index, which reads the index's own tables; inside a deferred transaction that read
// would hold the database, and SQLite then refuses the later upgrade to a write at once instead
// of waiting out the lock of another connection.
inline constexpr auto kWrite = sqlite::Transaction::Kind::Immediate;

// Microseconds, so that jobs created in one burst still get distinct creation times.
double now();
// The output kinds whose columns the table did not always have, in table order.
std::vector<const OutputKind*> added_output_kinds();
// Throws JobNotFoundError.
LocalJob get(sqlite::Connection& connection, const QString& job_id);
// At most `limit` jobs, newest first.
std::vector<LocalJob> list(sqlite::Connection& connection, int limit);
// Sets the given columns and stamps `updated_at`, in the caller's transaction. Throws
// std::invalid_argument for a name that is not a column of the table.
void update(sqlite::Connection& connection, const QString& job_id, const JobFields& fields);

}  // namespace job_rows

}  // namespace glasopis

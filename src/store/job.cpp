#include "store/job.h"

#include <sqlite3.h>

#include <QDir>
#include <QHash>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/text.h"

namespace glasopis {

using sqlite::Connection;
using sqlite::Statement;
using json = nlohmann::ordered_json;

namespace {

// The table's columns and the LocalJob field each one fills; exactly one of the members is set.
// This is also the only source of column names that update_job puts into SQL.
struct _Column {
  const char* name;
  QString LocalJob::*text = nullptr;
  std::optional<QString> LocalJob::*optional_text = nullptr;
  double LocalJob::*real = nullptr;
  std::optional<double> LocalJob::*optional_real = nullptr;
  // An output kind's text in LocalJob::outputs, under `name`.
  bool output = false;
};
// The columns as the table has always had them, in its order (outside programs read the rows).
// The column of an output kind added later comes after these, added by the migration.
const std::array<_Column, 30> kHistoricColumns{{
    {.name = "id", .text = &LocalJob::id},
    {.name = "source_path", .text = &LocalJob::source_path},
    {.name = "original_filename", .text = &LocalJob::original_filename},
    {.name = "provider", .text = &LocalJob::provider},
    {.name = "status", .text = &LocalJob::status},
    {.name = "created_at", .real = &LocalJob::created_at},
    {.name = "updated_at", .real = &LocalJob::updated_at},
    {.name = "audio_path", .optional_text = &LocalJob::audio_path},
    {.name = "transcript", .text = &LocalJob::transcript},
    {.name = "words_json", .text = &LocalJob::words_json},
    {.name = "summary", .output = true},
    {.name = "notes", .output = true},
    {.name = "timestamps", .output = true},
    {.name = "speakers", .output = true},
    {.name = "checklist", .output = true},
    {.name = "faq", .output = true},
    {.name = "subtitles", .output = true},
    {.name = "guide", .output = true},
    {.name = "post", .output = true},
    {.name = "error", .optional_text = &LocalJob::error},
    {.name = "message", .optional_text = &LocalJob::message},
    {.name = "language", .optional_text = &LocalJob::language},
    {.name = "language_probability", .optional_real = &LocalJob::language_probability},
    {.name = "transcription_seconds", .optional_real = &LocalJob::transcription_seconds},
    {.name = "processing_seconds", .optional_real = &LocalJob::processing_seconds},
    {.name = "full_transcript_path", .optional_text = &LocalJob::full_transcript_path},
    {.name = "screenshots_json", .text = &LocalJob::screenshots_json},
    {.name = "synced_at", .optional_real = &LocalJob::synced_at},
    {.name = "original_words_json", .text = &LocalJob::original_words_json},
    {.name = "speaker_names_json", .text = &LocalJob::speaker_names_json},
}};

bool _is_historic(const char* name) {
  for (const _Column& column : kHistoricColumns) {
    if (std::string_view(column.name) == name) return true;
  }
  return false;
}

// The output kinds whose columns the table did not always have, in table order.
std::vector<const OutputKind*> _added_output_kinds() {
  std::vector<const OutputKind*> kinds;
  for (const OutputKind& kind : output_kinds()) {
    if (!_is_historic(kind.key)) kinds.push_back(&kind);
  }
  return kinds;
}

// Every column: the historic ones, then those of later output kinds.
const std::vector<_Column>& _columns() {
  static const std::vector<_Column> columns = [] {
    std::vector<_Column> all(kHistoricColumns.begin(), kHistoricColumns.end());
    for (const OutputKind* kind : _added_output_kinds()) all.push_back({.name = kind->key, .output = true});
    return all;
  }();
  return columns;
}

const _Column* _find_column(const QString& name) {
  for (const _Column& column : _columns()) {
    if (name == QLatin1String(column.name)) return &column;
  }
  return nullptr;
}

QString _native(const QString& path) { return QDir::toNativeSeparators(path); }

// Microseconds, so that jobs created in one burst still get distinct creation times.
double _now() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

// Reads rows by column name, so the physical column order of a migrated table does not matter.
class _RowReader {
 public:
  _RowReader(const Statement& statement, const QString& database_path) {
    QHash<QString, int> positions;
    for (int i = 0; i < statement.column_count(); ++i) positions.insert(statement.column_name(i), i);
    const std::vector<_Column>& columns = _columns();
    positions_.resize(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const QString name = QLatin1String(columns[c].name);
      const auto found = positions.constFind(name);
      if (found == positions.constEnd()) {
        const QString reason =
            QStringLiteral("в таблице local_jobs нет столбца %1, задания прочитать нельзя").arg(name);
        throw DatabaseError(QStringLiteral("Ошибка базы данных %1: %2.").arg(_native(database_path), reason),
                            SQLITE_ERROR, reason);
      }
      positions_[c] = *found;
    }
  }

  LocalJob read(const Statement& row) const {
    LocalJob job;
    const std::vector<_Column>& columns = _columns();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const _Column& column = columns[c];
      const int at = positions_[c];
      if (column.output)
        job.outputs[QString::fromLatin1(column.name)] = row.text(at);
      else if (column.text)
        job.*column.text = row.text(at);
      else if (column.optional_text)
        job.*column.optional_text = row.optional_text(at);
      else if (column.real)
        job.*column.real = row.real(at);
      else
        job.*column.optional_real = row.optional_real(at);
    }
    return job;
  }

 private:
  std::vector<int> positions_;
};

LocalJob _get_job(Connection& connection, const QString& job_id) {
  Statement statement = connection.prepare("SELECT * FROM local_jobs WHERE id = ?");
  statement.bind(1, job_id);
  const _RowReader reader(statement, connection.path());
  if (!statement.step()) throw JobNotFoundError(job_id);
  return reader.read(statement);
}

json _parse_list(const QString& text, const QString& what, const QString& job_id) {
  if (text.isEmpty()) return json::array();
  const QByteArray utf8 = text.toUtf8();
  json parsed;
  try {
    parsed = json::parse(utf8.constData(), utf8.constData() + utf8.size());
  } catch (const json::exception& e) {
    throw JobDataError(
        QStringLiteral("%1 задания %2 не читается как JSON: %3").arg(what, job_id, QString::fromUtf8(e.what())));
  }
  if (!parsed.is_array()) {
    throw JobDataError(QStringLiteral("%1 задания %2 хранится не как JSON-список.").arg(what, job_id));
  }
  return parsed;
}

void _update_job(Connection& connection, const QString& job_id, const JobFields& fields) {
  // Only names from the fixed column list reach the SQL text; anything else is a caller's bug.
  std::string sql = "UPDATE local_jobs SET ";
  for (const auto& [name, value] : fields) {
    const _Column* column = _find_column(name);
    if (!column) {
      throw std::invalid_argument("update_job: not a column of local_jobs: " + to_utf8(name));
    }
    sql += column->name;
    sql += " = ?, ";
  }
  sql += "updated_at = ? WHERE id = ?";
  Statement update = connection.prepare(sql);
  int index = 1;
  for (const auto& [name, value] : fields) {
    if (value.is_text())
      update.bind(index, value.text());
    else if (value.is_real())
      update.bind(index, value.real());
    else
      update.bind_null(index);
    ++index;
  }
  update.bind(index, _now()).bind(index + 1, job_id);
  update.run();
}

}  // namespace

// ---- failures and views ----

JobNotFoundError::JobNotFoundError(const QString& job_id)
    : Error(QStringLiteral("Задание %1 не найдено.").arg(job_id)), job_id_(job_id) {}

QString kept_result_message() { return QStringLiteral("Повтор не удался, сохранен прежний результат."); }

const QStringList& active_job_statuses() {
  static const QStringList statuses{job_status::queued, job_status::extracting_audio, job_status::transcribing,
                                    job_status::processing};
  return statuses;
}

json LocalJob::words() const { return _parse_list(words_json, QStringLiteral("Список слов"), id); }

const QString& LocalJob::text(QStringView key) const {
  return key == QLatin1String("transcript") ? transcript : outputs[key];
}

JobUpdate& JobUpdate::set_output(QStringView key, JobValue value) {
  const OutputKind* kind = find_output_kind(key);
  if (!kind) throw std::out_of_range("no such output kind: " + key.toString().toStdString());
  return set(*kind, std::move(value));
}

json LocalJob::screenshots() const {
  return _parse_list(screenshots_json, QStringLiteral("Список снимков экрана"), id);
}

json job_record_json(const LocalJob& job) {
  json record = json::object();
  for (const _Column& column : _columns()) {
    json& value = record[column.name];
    if (column.output) {
      value = to_utf8(job.outputs[QString::fromLatin1(column.name)]);
    } else if (column.text) {
      value = to_utf8(job.*column.text);
    } else if (column.optional_text) {
      if (const auto& text = job.*column.optional_text) value = to_utf8(*text);
    } else if (column.real) {
      value = job.*column.real;
    } else if (const auto& number = job.*column.optional_real) {
      value = *number;
    }
  }
  return record;
}

std::string job_summary_columns(std::string_view prefix) {
  std::string list;
  for (const char* name :
       {"id", "original_filename", "provider", "status", "created_at", "updated_at", "error", "message"}) {
    if (!list.empty()) list += ", ";
    list += prefix;
    list += name;
  }
  return list;
}

LocalJobSummary read_job_summary(const Statement& row, int first) {
  return {.id = row.text(first),
          .original_filename = row.text(first + 1),
          .provider = row.text(first + 2),
          .status = row.text(first + 3),
          .created_at = row.real(first + 4),
          .updated_at = row.real(first + 5),
          .error = row.optional_text(first + 6),
          .message = row.optional_text(first + 7)};
}

// ---- rows on a connection ----

namespace job_rows {

double now() { return _now(); }

std::vector<const OutputKind*> added_output_kinds() { return _added_output_kinds(); }

LocalJob get(Connection& connection, const QString& job_id) { return _get_job(connection, job_id); }

std::vector<LocalJob> list(Connection& connection, int limit) {
  Statement select = connection.prepare("SELECT * FROM local_jobs ORDER BY created_at DESC LIMIT ?");
  select.bind(1, limit);
  const _RowReader reader(select, connection.path());
  std::vector<LocalJob> jobs;
  while (select.step()) jobs.push_back(reader.read(select));
  return jobs;
}

void update(Connection& connection, const QString& job_id, const JobFields& fields) {
  _update_job(connection, job_id, fields);
}

}  // namespace job_rows

}  // namespace glasopis

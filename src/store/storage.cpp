#include "store/storage.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUuid>
#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/display_format.h"
#include "core/text.h"
#include "platform/files.h"
#include "store/job_backups.h"
#include "store/search.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace glasopis {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;
using json = nlohmann::ordered_json;

namespace {

const QString kInterruptedMessage = QStringLiteral(
    "Предыдущая обработка была прервана. Нажмите «Повторить через Whisper» или «Повторить через "
    "Deepgram».");

// For a job that had stored segments when it was cut short.
const QString kInterruptedResumableMessage = QStringLiteral(
    "Предыдущая обработка была прервана. Нажмите «Продолжить», чтобы продолжить с места остановки, или "
    "«Повторить через Whisper», чтобы начать заново.");

constexpr int kCleanupListLimit = 500;

// Every write takes the write lock at its start. Preparing a write to local_jobs opens the
// search index, which reads the index's own tables; inside a deferred transaction that read
// would hold the database, and SQLite then refuses the later upgrade to a write at once instead
// of waiting out the lock of another connection.
constexpr auto kWrite = Transaction::Kind::Immediate;

constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS local_jobs (
  id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  original_filename TEXT NOT NULL,
  provider TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  audio_path TEXT,
  transcript TEXT NOT NULL DEFAULT '',
  words_json TEXT NOT NULL DEFAULT '[]',
  summary TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  timestamps TEXT NOT NULL DEFAULT '',
  speakers TEXT NOT NULL DEFAULT '',
  checklist TEXT NOT NULL DEFAULT '',
  faq TEXT NOT NULL DEFAULT '',
  subtitles TEXT NOT NULL DEFAULT '',
  guide TEXT NOT NULL DEFAULT '',
  post TEXT NOT NULL DEFAULT '',
  error TEXT,
  message TEXT,
  language TEXT,
  language_probability REAL,
  transcription_seconds REAL,
  processing_seconds REAL,
  full_transcript_path TEXT,
  screenshots_json TEXT NOT NULL DEFAULT '[]',
  synced_at REAL,
  original_words_json TEXT NOT NULL DEFAULT '',
  speaker_names_json TEXT NOT NULL DEFAULT '{}'
))sql";

constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS local_jobs_created_idx ON local_jobs (created_at DESC)";

// The finished segments of a transcription still under way or cut short; they go with the job.
constexpr const char* kCreateSegments = R"sql(
CREATE TABLE IF NOT EXISTS local_job_segments (
  job_id TEXT NOT NULL,
  start REAL NOT NULL,
  "end" REAL NOT NULL,
  data TEXT NOT NULL
))sql";
constexpr const char* kCreateSegmentsIndex =
    "CREATE INDEX IF NOT EXISTS local_job_segments_job_idx ON local_job_segments (job_id)";

// Columns that older versions of the table lacked, in the order they are added. Tables older
// than guide, post, screenshots_json and synced_at are not migrated.
struct _AddedColumn {
  const char* name;
  const char* definition;
};
constexpr std::array<_AddedColumn, 16> kAddedColumns{{
    {"message", "message TEXT"},
    {"language", "language TEXT"},
    {"language_probability", "language_probability REAL"},
    {"processing_seconds", "processing_seconds REAL"},
    {"transcription_seconds", "transcription_seconds REAL"},
    {"full_transcript_path", "full_transcript_path TEXT"},
    {"words_json", "words_json TEXT NOT NULL DEFAULT '[]'"},
    {"summary", "summary TEXT NOT NULL DEFAULT ''"},
    {"notes", "notes TEXT NOT NULL DEFAULT ''"},
    {"timestamps", "timestamps TEXT NOT NULL DEFAULT ''"},
    {"speakers", "speakers TEXT NOT NULL DEFAULT ''"},
    {"checklist", "checklist TEXT NOT NULL DEFAULT ''"},
    {"faq", "faq TEXT NOT NULL DEFAULT ''"},
    {"subtitles", "subtitles TEXT NOT NULL DEFAULT ''"},
    {"original_words_json", "original_words_json TEXT NOT NULL DEFAULT ''"},
    {"speaker_names_json", "speaker_names_json TEXT NOT NULL DEFAULT '{}'"},
}};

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
  return static_cast<double>(
             duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) /
         1e6;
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
        throw DatabaseError(
            QStringLiteral("Ошибка базы данных %1: %2.").arg(_native(database_path), reason),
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
      if (column.output) job.outputs[QString::fromLatin1(column.name)] = row.text(at);
      else if (column.text) job.*column.text = row.text(at);
      else if (column.optional_text) job.*column.optional_text = row.optional_text(at);
      else if (column.real) job.*column.real = row.real(at);
      else job.*column.optional_real = row.optional_real(at);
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

// The speed of the last local run per model, for the expected time of the next one.
// Jobs whose deletion has begun: the mark is made before the first file goes and removed with
// the rows, so a deletion cut short (a killed program, a power cut) is seen and completed later.
constexpr const char* kCreateDeletions = "CREATE TABLE IF NOT EXISTS local_job_deletions (job_id TEXT PRIMARY KEY)";

constexpr const char* kCreateSpeeds = R"sql(
CREATE TABLE IF NOT EXISTS transcription_speeds (
  model TEXT PRIMARY KEY,
  seconds_per_second REAL NOT NULL,
  measured_at REAL NOT NULL
))sql";

// What tells that the database path names another file than before: the file was replaced (a
// restored copy, a move) or is gone, while an open connection would go on reading the old one.
struct _FileIdentity {
  bool exists = false;
  quint64 device = 0;
  quint64 inode = 0;
  qint64 birth_ms = 0;
  bool operator==(const _FileIdentity&) const = default;
};

_FileIdentity _file_identity(const QString& path) {
#ifdef Q_OS_WIN
  const QFileInfo info(path);
  if (!info.exists()) return {};
  return {.exists = true, .birth_ms = info.birthTime().toMSecsSinceEpoch()};
#else
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return {.exists = true, .device = static_cast<quint64>(st.st_dev), .inode = static_cast<quint64>(st.st_ino)};
#endif
}

json _parse_list(const QString& text, const QString& what, const QString& job_id) {
  if (text.isEmpty()) return json::array();
  const QByteArray utf8 = text.toUtf8();
  json parsed;
  try {
    parsed = json::parse(utf8.constData(), utf8.constData() + utf8.size());
  } catch (const json::exception& e) {
    throw JobDataError(QStringLiteral("%1 задания %2 не читается как JSON: %3")
                           .arg(what, job_id, QString::fromUtf8(e.what())));
  }
  if (!parsed.is_array()) {
    throw JobDataError(QStringLiteral("%1 задания %2 хранится не как JSON-список.").arg(what, job_id));
  }
  return parsed;
}

QStringList _screenshot_paths(const LocalJob& job) {
  QStringList paths;
  for (const json& entry : job.screenshots()) {
    if (!entry.is_string()) {
      throw JobDataError(
          QStringLiteral("Список снимков экрана задания %1 содержит не путь к файлу.").arg(job.id));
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

// ---- store ----

LocalJobStore::LocalJobStore(const QString& database_path) : database_path_(database_path) {
  const QString folder = QFileInfo(database_path_).absolutePath();
  if (!QDir().mkpath(folder)) {
    const QString reason = QStringLiteral("не удалось создать папку %1").arg(_native(folder));
    throw DatabaseError(
        QStringLiteral("Не удалось открыть базу данных %1: %2.").arg(_native(database_path_), reason),
        SQLITE_CANTOPEN, reason);
  }
  try {
    _init();
  } catch (const DatabaseError& e) {
    throw DatabaseError(QStringLiteral("Не удалось открыть базу данных %1: %2.")
                            .arg(_native(QFileInfo(database_path_).absoluteFilePath()), e.reason()),
                        e.code(), e.reason());
  }
}

Connection LocalJobStore::_connect() const { return Connection(database_path_); }

void LocalJobStore::_init() const {
  Connection connection = _connect();
  connection.execute(kCreateTable);
  connection.execute(kCreateIndex);
  connection.execute(kCreateSegments);
  connection.execute(kCreateSegmentsIndex);
  connection.execute(kCreateSpeeds);
  connection.execute(kCreateDeletions);
  QSet<QString> existing;
  {
    Statement info = connection.prepare("PRAGMA table_info(local_jobs)");
    while (info.step()) existing.insert(info.text(1));
  }
  for (const _AddedColumn& column : kAddedColumns) {
    if (existing.contains(QLatin1String(column.name))) continue;
    connection.execute(std::string("ALTER TABLE local_jobs ADD COLUMN ") + column.definition);
  }
  // The key comes from the program's own table, never from outside.
  for (const OutputKind* kind : _added_output_kinds()) {
    if (existing.contains(kind->key_text())) continue;
    connection.execute(std::string("ALTER TABLE local_jobs ADD COLUMN ") + kind->key + " TEXT NOT NULL DEFAULT ''");
  }
  job_backups::create_table(connection);
  search_index::create(connection);
}

LocalJob LocalJobStore::create_job(const QString& source_path, const QString& provider) const {
  const QString id = QUuid::createUuid().toString(QUuid::Id128);
  const double now = _now();
  Connection connection = _connect();
  {
    Transaction transaction(connection, kWrite);
    Statement insert = connection.prepare(
        "INSERT INTO local_jobs (id, source_path, original_filename, provider, status, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, 'queued', ?, ?)");
    insert.bind(1, id)
        .bind(2, source_path)
        .bind(3, QFileInfo(source_path).fileName())
        .bind(4, provider)
        .bind(5, now)
        .bind(6, now);
    insert.run();
    transaction.commit();
  }
  return _get_job(connection, id);
}

namespace {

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
    if (value.is_text()) update.bind(index, value.text());
    else if (value.is_real()) update.bind(index, value.real());
    else update.bind_null(index);
    ++index;
  }
  update.bind(index, _now()).bind(index + 1, job_id);
  update.run();
}

}  // namespace

LocalJob LocalJobStore::update_job(const QString& job_id, const JobFields& fields) const {
  if (fields.empty()) return get_job(job_id);
  Connection connection = _connect();
  {
    Transaction transaction(connection, kWrite);
    _update_job(connection, job_id, fields);
    transaction.commit();
  }
  return _get_job(connection, job_id);
}

LocalJob LocalJobStore::reset_job_for_retry(const QString& job_id, const JobFields& reset, bool keep_previous) const {
  Connection connection = _connect();
  {
    Transaction transaction(connection, kWrite);
    // A job without a transcript has nothing worth keeping; an earlier copy (a retry not yet
    // finished) stays then.
    const bool has_result = !is_blank(_get_job(connection, job_id).transcript);
    if (has_result) job_backups::save(connection, job_id, _now());
    if (has_result && keep_previous) {
      job_backups::save_kept(connection, job_id, _now());
    } else if (has_result) {
      job_backups::remove_kept(connection, job_id);
    }
    _update_job(connection, job_id, reset);
    transaction.commit();
  }
  return _get_job(connection, job_id);
}

std::optional<LocalJob> LocalJobStore::restore_job_backup(const QString& job_id, const QString& error_text) const {
  Connection connection = _connect();
  {
    Transaction transaction(connection, kWrite);
    if (!job_backups::restore(connection, job_id, error_text, kept_result_message(), _now())) return std::nullopt;
    // The earlier result is back in the row: a copy kept for the user has nothing more to bring.
    job_backups::remove_kept(connection, job_id);
    transaction.commit();
  }
  return _get_job(connection, job_id);
}

LocalJob LocalJobStore::finish_job(const QString& job_id, const JobFields& fields) const {
  Connection connection = _connect();
  {
    Transaction transaction(connection, kWrite);
    _update_job(connection, job_id, fields);
    job_backups::remove(connection, job_id);
    transaction.commit();
  }
  return _get_job(connection, job_id);
}

bool LocalJobStore::has_job_backup(const QString& job_id) const {
  Connection connection = _connect();
  return job_backups::exists(connection, job_id);
}

std::optional<LocalJob> LocalJobStore::restore_kept_result(const QString& job_id, const QString& message) const {
  Connection connection = _connect();
  {
    Transaction transaction(connection, kWrite);
    if (!job_backups::restore_kept(connection, job_id, message, _now())) return std::nullopt;
    transaction.commit();
  }
  return _get_job(connection, job_id);
}

bool LocalJobStore::has_kept_result(const QString& job_id) const {
  Connection connection = _connect();
  return job_backups::kept_exists(connection, job_id);
}

LocalJob LocalJobStore::get_job(const QString& job_id) const {
  Connection connection = _connect();
  return _get_job(connection, job_id);
}

std::vector<LocalJob> LocalJobStore::list_jobs(int limit) const {
  Connection connection = _connect();
  Statement select =
      connection.prepare("SELECT * FROM local_jobs ORDER BY created_at DESC LIMIT ?");
  select.bind(1, limit);
  const _RowReader reader(select, connection.path());
  std::vector<LocalJob> jobs;
  while (select.step()) jobs.push_back(reader.read(select));
  return jobs;
}

std::vector<LocalJobSummary> LocalJobStore::list_job_summaries(int limit) const {
  Connection connection = _connect();
  Statement select = connection.prepare("SELECT " + job_summary_columns() +
                                        " FROM local_jobs ORDER BY created_at DESC LIMIT ?");
  select.bind(1, limit);
  std::vector<LocalJobSummary> jobs;
  while (select.step()) jobs.push_back(read_job_summary(select));
  return jobs;
}

void LocalJobStore::append_job_segments(const QString& job_id, const std::vector<JobSegment>& segments) const {
  if (segments.empty()) return;
  Connection connection = _connect();
  Transaction transaction(connection, kWrite);
  Statement insert =
      connection.prepare("INSERT INTO local_job_segments (job_id, start, \"end\", data) VALUES (?, ?, ?, ?)");
  for (const JobSegment& segment : segments) {
    insert.reset();
    insert.bind(1, job_id).bind(2, segment.start).bind(3, segment.end).bind(4, segment.data);
    insert.run();
  }
  transaction.commit();
}

std::vector<JobSegment> LocalJobStore::job_segments(const QString& job_id) const {
  Connection connection = _connect();
  Statement select = connection.prepare(
      "SELECT start, \"end\", data FROM local_job_segments WHERE job_id = ? ORDER BY rowid");
  select.bind(1, job_id);
  std::vector<JobSegment> segments;
  while (select.step()) segments.push_back({select.real(0), select.real(1), select.text(2)});
  return segments;
}

void LocalJobStore::clear_job_segments(const QString& job_id) const {
  Connection connection = _connect();
  Statement remove = connection.prepare("DELETE FROM local_job_segments WHERE job_id = ?");
  remove.bind(1, job_id);
  remove.run();
}

void LocalJobStore::record_transcription_speed(const QString& model, double seconds_per_second) const {
  Connection connection = _connect();
  Statement upsert = connection.prepare(
      "INSERT INTO transcription_speeds (model, seconds_per_second, measured_at) VALUES (?, ?, ?) "
      "ON CONFLICT (model) DO UPDATE SET seconds_per_second = excluded.seconds_per_second, "
      "measured_at = excluded.measured_at");
  upsert.bind(1, model).bind(2, seconds_per_second).bind(3, _now());
  upsert.run();
}

std::optional<double> LocalJobStore::transcription_speed(const QString& model) const {
  Connection connection = _connect();
  Statement select = connection.prepare("SELECT seconds_per_second FROM transcription_speeds WHERE model = ?");
  select.bind(1, model);
  if (!select.step()) return std::nullopt;
  return select.real(0);
}

int LocalJobStore::recover_interrupted_jobs() const {
  const QStringList& active = active_job_statuses();
  Connection connection = _connect();
  Transaction transaction(connection, kWrite);
  // An interrupted retry first gets its earlier result back; the rest are failed below.
  int restored = 0;
  {
    Statement interrupted = connection.prepare(
        "SELECT id FROM local_jobs WHERE status IN (?, ?, ?, ?) AND id IN (SELECT job_id FROM local_job_backups)");
    for (int i = 0; i < active.size(); ++i) interrupted.bind(1 + i, active.at(i));
    QStringList ids;
    while (interrupted.step()) ids << interrupted.text(0);
    for (const QString& id : ids) {
      restored += job_backups::restore(connection, id, kInterruptedMessage, kept_result_message(), _now()) ? 1 : 0;
      job_backups::remove_kept(connection, id);
    }
  }
  int changed = 0;
  // Jobs with stored segments first: they can continue rather than start over.
  for (const auto& [condition, message] :
       {std::pair{" AND EXISTS (SELECT 1 FROM local_job_segments WHERE job_id = local_jobs.id)",
                  kInterruptedResumableMessage},
        std::pair{"", kInterruptedMessage}}) {
    Statement update = connection.prepare(std::string("UPDATE local_jobs SET status = 'error', error = ?, message = ?, "
                                                      "updated_at = ? WHERE status IN (?, ?, ?, ?)") +
                                          condition);
    update.bind(1, message).bind(2, message).bind(3, _now());
    for (int i = 0; i < active.size(); ++i) update.bind(4 + i, active.at(i));
    update.run();
    changed += static_cast<int>(connection.changes());
  }
  transaction.commit();
  return restored + changed;
}

QVariantList LocalJobStore::list_job_cleanup() const {
  QVariantList items;
  for (const LocalJob& job : list_jobs(kCleanupListLimit)) {
    qlonglong existing = 0;
    qlonglong size = 0;
    for (const QString& path : _job_file_paths(job)) {
      const QFileInfo info(path);
      if (!info.isFile()) continue;
      ++existing;
      size += info.size();
    }
    items.append(QVariantMap{{QStringLiteral("jobId"), job.id},
                             {QStringLiteral("originalFilename"), job.original_filename},
                             {QStringLiteral("status"), job.status},
                             {QStringLiteral("existingFiles"), existing},
                             {QStringLiteral("sizeBytes"), size}});
  }
  return items;
}

QStringList LocalJobStore::job_source_files(const QStringList& job_ids) const {
  QStringList sources;
  QSet<QString> seen;
  Connection connection = _connect();
  for (const QString& job_id : job_ids) {
    LocalJob job;
    try {
      job = _get_job(connection, job_id);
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

// What a deletion call has done so far.
struct _DeletionTotals {
  // Whether the originals go to the trash or stay where they are (and count in neither list).
  bool trash_sources = true;
  qlonglong files_removed = 0;
  qlonglong jobs_removed = 0;
  qlonglong sources_trashed = 0;
  QStringList sources_kept;
  QSet<QString> sources_seen;
};

namespace {

void _set_deletion_mark(Connection& connection, const QString& job_id, bool marked) {
  Transaction transaction(connection, kWrite);
  Statement statement = connection.prepare(marked ? "INSERT OR IGNORE INTO local_job_deletions (job_id) VALUES (?)"
                                                  : "DELETE FROM local_job_deletions WHERE job_id = ?");
  statement.bind(1, job_id);
  statement.run();
  transaction.commit();
}

}  // namespace

// One job, completely or not at all: the mark first, then the files, then the rows and the mark
// in one transaction. Files are not part of the database's transaction, so a deletion cut short
// after its first file is completed by the next one (see _complete_interrupted_deletions) rather
// than leaving a row whose original is already in the trash.
void LocalJobStore::_delete_job(Connection& connection, const LocalJob& job, _DeletionTotals& totals) const {
  _set_deletion_mark(connection, job.id, true);
  try {
    // The user's own recording goes to the system trash, never away for good; where the trash
    // refuses it (none on that volume, no permission) it stays where it is.
    if (totals.trash_sources && !job.source_path.isEmpty() && QFileInfo(job.source_path).isFile()) {
      const QString key = _file_key(job.source_path);
      if (!totals.sources_seen.contains(key)) {
        totals.sources_seen.insert(key);
        if (move_to_trash(job.source_path)) ++totals.sources_trashed;
        else totals.sources_kept.append(_native(job.source_path));
      }
    }
    for (const QString& path : _made_file_paths(job)) {
      if (!QFileInfo(path).isFile()) continue;
      QFile file(path);
      if (!file.remove()) {
        throw JobFileError(QStringLiteral("Не удалось удалить файл %1: %2")
                               .arg(_native(path), file.errorString()));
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
  Transaction transaction(connection, kWrite);
  Statement remove = connection.prepare("DELETE FROM local_jobs WHERE id = ?");
  remove.bind(1, job.id);
  remove.run();
  totals.jobs_removed += connection.changes();
  job_backups::remove(connection, job.id);
  job_backups::remove_kept(connection, job.id);
  for (const char* sql : {"DELETE FROM local_job_segments WHERE job_id = ?", "DELETE FROM local_job_deletions WHERE job_id = ?"}) {
    Statement statement = connection.prepare(sql);
    statement.bind(1, job.id);
    statement.run();
  }
  transaction.commit();
}

int LocalJobStore::complete_interrupted_deletions() const {
  Connection connection = _connect();
  _DeletionTotals totals;
  return _complete_interrupted_deletions(connection, totals);
}

int LocalJobStore::_complete_interrupted_deletions(Connection& connection, _DeletionTotals& totals) const {
  QStringList marked;
  {
    Statement select = connection.prepare("SELECT job_id FROM local_job_deletions");
    while (select.step()) marked << select.text(0);
  }
  int completed = 0;
  for (const QString& job_id : marked) {
    try {
      _delete_job(connection, _get_job(connection, job_id), totals);
      ++completed;
    } catch (const JobNotFoundError&) {
      _set_deletion_mark(connection, job_id, false);
    }
  }
  return completed;
}

QVariantMap LocalJobStore::delete_jobs_completely(const QStringList& job_ids, bool trash_sources) const {
  Connection connection = _connect();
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
    jobs.push_back(_get_job(connection, job_id));
  }
  for (const LocalJob& job : jobs) _delete_job(connection, job, totals);
  return QVariantMap{{QStringLiteral("filesRemoved"), totals.files_removed},
                     {QStringLiteral("jobsRemoved"), totals.jobs_removed},
                     {QStringLiteral("sourcesTrashed"), totals.sources_trashed},
                     {QStringLiteral("sourcesKept"), totals.sources_kept}};
}

QString trash_forecast_text(qsizetype sources) {
  if (sources <= 0) return QStringLiteral("Исходных записей на диске нет.");
  const QString records = count_text(sources, u"исходная запись", u"исходные записи", u"исходных записей");
  return plural_form(sources, u"1", u"2", u"5") == QLatin1String("1")
             ? QStringLiteral("В корзину будет перемещена %1.").arg(records)
             : QStringLiteral("В корзину будут перемещены %1.").arg(records);
}

QString deletion_result_text(const QVariantMap& result) {
  QString text = QStringLiteral("Удалено файлов: %1. Удалено записей: %2.\nИсходные записи перемещены в корзину: %3.")
                     .arg(result.value(QStringLiteral("filesRemoved")).toLongLong())
                     .arg(result.value(QStringLiteral("jobsRemoved")).toLongLong())
                     .arg(result.value(QStringLiteral("sourcesTrashed")).toLongLong());
  const QStringList kept = result.value(QStringLiteral("sourcesKept")).toStringList();
  if (!kept.isEmpty()) {
    text += QStringLiteral("\nКорзина не приняла исходные записи, они остались на месте:\n") + kept.join(QLatin1Char('\n'));
  }
  return text;
}

// ---- the window's list reader ----

struct JobListReader::State {
  std::optional<Connection> connection;
  _FileIdentity identity;
  qint64 data_version = 0;
  // The next poll reads every listed row again instead of trusting the update times.
  bool read_all = true;
  // The last full row handed out by job().
  std::optional<LocalJob> job;

  Connection& open(const QString& path) {
    if (!connection) {
      identity = _file_identity(path);
      connection.emplace(path);
    }
    return *connection;
  }
  void close() {
    connection.reset();
    job.reset();
    read_all = true;
  }
};

namespace {

// Changes whenever another connection commits; SQLite keeps it per connection.
qint64 _data_version(Connection& connection) {
  Statement version = connection.prepare("PRAGMA data_version");
  version.step();
  return version.integer(0);
}

}  // namespace

JobListReader::JobListReader(QString database_path, int limit)
    : database_path_(std::move(database_path)), limit_(limit), state_(std::make_unique<State>()) {}

JobListReader::~JobListReader() = default;

void JobListReader::forget() { state_->close(); }

bool JobListReader::poll() {
  State& state = *state_;
  if (state.connection && _file_identity(database_path_) != state.identity) state.close();
  try {
    Connection& connection = state.open(database_path_);
    if (!state.read_all && _data_version(connection) == state.data_version) return false;

    // One read transaction, so the listing and the rows read after it are one snapshot.
    Transaction snapshot(connection);
    const qint64 data_version = _data_version(connection);
    QHash<QString, const LocalJobSummary*> known;
    if (!state.read_all) {
      for (const LocalJobSummary& job : jobs_) known.insert(job.id, &job);
    }
    Statement listing =
        connection.prepare("SELECT id, updated_at FROM local_jobs ORDER BY created_at DESC LIMIT ?");
    listing.bind(1, limit_);
    Statement row = connection.prepare("SELECT " + job_summary_columns() + " FROM local_jobs WHERE id = ?");
    std::vector<LocalJobSummary> jobs;
    while (listing.step()) {
      const QString id = listing.text(0);
      const auto seen = known.constFind(id);
      if (seen != known.constEnd() && (*seen)->updated_at == listing.real(1)) {
        jobs.push_back(**seen);
        continue;
      }
      row.reset();
      row.bind(1, id);
      if (row.step()) jobs.push_back(read_job_summary(row));
    }
    row.reset();
    // The status and provider sit before the long texts in a row; the error is read for failed
    // jobs only.
    Statement counting = connection.prepare(
        "SELECT status, provider, CASE WHEN status = 'error' THEN error END, COUNT(*) FROM local_jobs "
        "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
    std::vector<JobStateCount> counts;
    while (counting.step()) {
      counts.push_back({counting.text(0), counting.text(1), counting.optional_text(2),
                        static_cast<int>(counting.integer(3))});
    }
    snapshot.commit();
    state.data_version = data_version;
    state.read_all = false;
    const bool changed = jobs != jobs_ || counts != state_counts_;
    jobs_ = std::move(jobs);
    state_counts_ = std::move(counts);
    return changed;
  } catch (const DatabaseError&) {
    state.close();
    throw;
  }
}

void JobListReader::set_limit(int limit) {
  if (limit == limit_) return;
  limit_ = limit;
  // The rows already read stay good; only the listing is asked again.
  state_->data_version = -1;
}

const LocalJob& JobListReader::job(const QString& job_id) {
  State& state = *state_;
  if (state.job && state.job->id == job_id) {
    const auto listed = std::find_if(jobs_.begin(), jobs_.end(),
                                     [&](const LocalJobSummary& job) { return job.id == job_id; });
    if (listed != jobs_.end() && listed->updated_at == state.job->updated_at) return *state.job;
  }
  state.job.reset();
  try {
    state.job = _get_job(state.open(database_path_), job_id);
  } catch (const DatabaseError&) {
    state.close();
    throw;
  }
  return *state.job;
}

}  // namespace glasopis

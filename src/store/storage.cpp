#include "store/storage.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUuid>
#include <algorithm>
#include <string>

#include "core/text.h"
#include "store/job_backups.h"
#include "store/schema.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace glasopis {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;
using json = nlohmann::ordered_json;

namespace {

// Given to interrupted jobs that have no stored segments, and as the error text when an
// interrupted retry gets its earlier result back.
const QString kInterruptedMessage = QStringLiteral(
    "Предыдущая обработка была прервана. Нажмите «Повторить через Whisper» или «Повторить через "
    "Deepgram».");

// For a job that had stored segments when it was cut short.
const QString kInterruptedResumableMessage = QStringLiteral(
    "Предыдущая обработка была прервана. Нажмите «Продолжить», чтобы продолжить с места остановки, или "
    "«Повторить через Whisper», чтобы начать заново.");

QString _native(const QString& path) { return QDir::toNativeSeparators(path); }

// What tells that the database path names another file than before: the file was replaced (a
// restored copy, a move) or is gone, while an open connection would go on reading the old one.
struct _FileIdentity {
  // On Windows only `exists` and `birth_ms` are filled; elsewhere only `exists`, `device` and
  // `inode`, so the defaulted == compares what the platform gives.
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
  // A file that cannot be stat'ed counts as missing: all fields stay zero, equal to any other
  // missing file.
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return {.exists = true, .device = static_cast<quint64>(st.st_dev), .inode = static_cast<quint64>(st.st_ino)};
#endif
}

}  // namespace

// ---- store ----

LocalJobStore::LocalJobStore(const QString& database_path) : database_path_(database_path) {
  // The folder is taken from the absolute path, so a bare file name creates nothing outside the
  // current directory.
  const QString folder = QFileInfo(database_path_).absolutePath();
  // mkpath also succeeds when the folder already exists.
  if (!QDir().mkpath(folder)) {
    const QString reason = QStringLiteral("не удалось создать папку %1").arg(_native(folder));
    throw DatabaseError(QStringLiteral("Не удалось открыть базу данных %1: %2.").arg(_native(database_path_), reason),
                        SQLITE_CANTOPEN, reason);
  }
  try {
    _init();
  } catch (const DatabaseError& e) {
    // Failures from schema creation or migration are rephrased as a failure to open, keeping
    // SQLite's code and reason.
    throw DatabaseError(QStringLiteral("Не удалось открыть базу данных %1: %2.")
                            .arg(_native(QFileInfo(database_path_).absoluteFilePath()), e.reason()),
                        e.code(), e.reason());
  }
}

// Each call gets its own connection with the default busy timeout; it is closed when the caller's
// value goes out of scope.
Connection LocalJobStore::_connect() const { return Connection(database_path_); }

void LocalJobStore::_init() const {
  Connection connection = _connect();
  schema::create_or_migrate(connection);
}

LocalJob LocalJobStore::create_job(const QString& source_path, const QString& provider) const {
  // Id128 gives the UUID as 32 hex digits without braces or hyphens.
  const QString id = QUuid::createUuid().toString(QUuid::Id128);
  // The same timestamp is written as both created_at and updated_at.
  const double now = job_rows::now();
  Connection connection = _connect();
  {
    Transaction transaction(connection, job_rows::kWrite);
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
  return job_rows::get(connection, id);
}

LocalJob LocalJobStore::update_job(const QString& job_id, const JobFields& fields) const {
  // With no fields nothing is written and updated_at keeps its value; an unknown id still throws
  // through get_job.
  if (fields.empty()) return get_job(job_id);
  Connection connection = _connect();
  {
    Transaction transaction(connection, job_rows::kWrite);
    job_rows::update(connection, job_id, fields);
    transaction.commit();
  }
  return job_rows::get(connection, job_id);
}

LocalJob LocalJobStore::reset_job_for_retry(const QString& job_id, const JobFields& reset, bool keep_previous) const {
  Connection connection = _connect();
  {
    Transaction transaction(connection, job_rows::kWrite);
    // A job without a transcript has nothing worth keeping; an earlier copy (a retry not yet
    // finished) stays then.
    const bool has_result = !is_blank(job_rows::get(connection, job_id).transcript);
    // Cases: a transcript with keep_previous saves both the backup and the kept copy; a transcript
    // without it saves the backup and drops the kept copy; no transcript touches neither.
    if (has_result) job_backups::save(connection, job_id, job_rows::now());
    if (has_result && keep_previous) {
      job_backups::save_kept(connection, job_id, job_rows::now());
    } else if (has_result) {
      job_backups::remove_kept(connection, job_id);
    }
    job_rows::update(connection, job_id, reset);
    transaction.commit();
  }
  return job_rows::get(connection, job_id);
}

std::optional<LocalJob> LocalJobStore::restore_job_backup(const QString& job_id, const QString& error_text) const {
  Connection connection = _connect();
  {
    Transaction transaction(connection, job_rows::kWrite);
    // Returning here destroys the uncommitted Transaction, which rolls back, so nothing changes
    // when there is no backup.
    if (!job_backups::restore(connection, job_id, error_text, kept_result_message(), job_rows::now()))
      return std::nullopt;
    // The earlier result is back in the row: a copy kept for the user has nothing more to bring.
    job_backups::remove_kept(connection, job_id);
    transaction.commit();
  }
  return job_rows::get(connection, job_id);
}

LocalJob LocalJobStore::finish_job(const QString& job_id, const JobFields& fields) const {
  Connection connection = _connect();
  {
    Transaction transaction(connection, job_rows::kWrite);
    job_rows::update(connection, job_id, fields);
    // Removing the backup in the same transaction as the final write means a crash never leaves a
    // finished job with an old backup.
    job_backups::remove(connection, job_id);
    transaction.commit();
  }
  return job_rows::get(connection, job_id);
}

bool LocalJobStore::has_job_backup(const QString& job_id) const {
  Connection connection = _connect();
  return job_backups::exists(connection, job_id);
}

std::optional<LocalJob> LocalJobStore::restore_kept_result(const QString& job_id, const QString& message) const {
  Connection connection = _connect();
  {
    Transaction transaction(connection, job_rows::kWrite);
    if (!job_backups::restore_kept(connection, job_id, message, job_rows::now())) return std::nullopt;
    transaction.commit();
  }
  return job_rows::get(connection, job_id);
}

bool LocalJobStore::has_kept_result(const QString& job_id) const {
  Connection connection = _connect();
  return job_backups::kept_exists(connection, job_id);
}

LocalJob LocalJobStore::get_job(const QString& job_id) const {
  Connection connection = _connect();
  return job_rows::get(connection, job_id);
}

std::vector<LocalJob> LocalJobStore::list_jobs(int limit) const {
  Connection connection = _connect();
  return job_rows::list(connection, limit);
}

LocalJobSummary LocalJobStore::get_job_summary(const QString& job_id) const {
  Connection connection = _connect();
  Statement select = connection.prepare("SELECT " + job_summary_columns() + " FROM local_jobs WHERE id = ?");
  select.bind(1, job_id);
  // No row means the id is unknown.
  if (!select.step()) throw JobNotFoundError(job_id);
  return read_job_summary(select);
}

std::vector<LocalJobSummary> LocalJobStore::list_job_summaries(int limit) const {
  Connection connection = _connect();
  Statement select =
      connection.prepare("SELECT " + job_summary_columns() + " FROM local_jobs ORDER BY created_at DESC LIMIT ?");
  select.bind(1, limit);
  std::vector<LocalJobSummary> jobs;
  while (select.step()) jobs.push_back(read_job_summary(select));
  return jobs;
}
void LocalJobStore::append_job_segments(const QString& job_id, const std::vector<JobSegment>& segments) const {
  Connection connection = _connect();
  job_segments::append(connection, job_id, segments);
}

std::vector<JobSegment> LocalJobStore::job_segments(const QString& job_id) const {
  Connection connection = _connect();
  return job_segments::list(connection, job_id);
}

void LocalJobStore::clear_job_segments(const QString& job_id) const {
  Connection connection = _connect();
  job_segments::clear(connection, job_id);
}

void LocalJobStore::record_transcription_speed(const QString& model, double seconds_per_second) const {
  Connection connection = _connect();
  job_segments::record_speed(connection, model, seconds_per_second);
}

std::optional<double> LocalJobStore::transcription_speed(const QString& model) const {
  Connection connection = _connect();
  return job_segments::speed(connection, model);
}

int LocalJobStore::recover_interrupted_jobs() const {
  // The IN lists below have four placeholders, filled in order from these statuses.
  const QStringList& active = active_job_statuses();
  Connection connection = _connect();
  // One transaction covers the restores and both updates, so they are committed together or not at
  // all.
  Transaction transaction(connection, job_rows::kWrite);
  // An interrupted retry first gets its earlier result back; the rest are failed below.
  int restored = 0;
  {
    Statement interrupted = connection.prepare(
        "SELECT id FROM local_jobs WHERE status IN (?, ?, ?, ?) AND id IN (SELECT job_id FROM local_job_backups)");
    for (int i = 0; i < active.size(); ++i) interrupted.bind(1 + i, active.at(i));
    // The ids are collected before any restore, so the SELECT is not stepping over tables that
    // restore is changing.
    QStringList ids;
    while (interrupted.step()) ids << interrupted.text(0);
    for (const QString& id : ids) {
      restored +=
          job_backups::restore(connection, id, kInterruptedMessage, kept_result_message(), job_rows::now()) ? 1 : 0;
      // The kept copy is dropped alongside the restored result, as in restore_job_backup.
      job_backups::remove_kept(connection, id);
    }
  }
  int changed = 0;
  // Jobs with stored segments first: they can continue rather than start over.
  for (const auto& [condition, message] :
       {std::pair{" AND EXISTS (SELECT 1 FROM local_job_segments WHERE job_id = local_jobs.id)",
                  kInterruptedResumableMessage},
        std::pair{"", kInterruptedMessage}}) {
    // Order matters: the first pass moves jobs with segments out of the active statuses, so the
    // unconditional second pass finds only the rest. Example: three active jobs, one with
    // segments, give changes of 1 and then 2.
    Statement update = connection.prepare(std::string("UPDATE local_jobs SET status = 'error', error = ?, message = ?, "
                                                      "updated_at = ? WHERE status IN (?, ?, ?, ?)") +
                                          condition);
    update.bind(1, message).bind(2, message).bind(3, job_rows::now());
    for (int i = 0; i < active.size(); ++i) update.bind(4 + i, active.at(i));
    update.run();
    // changes() counts only the UPDATE just run, so each pass is read right after it.
    changed += static_cast<int>(connection.changes());
  }
  transaction.commit();
  // Restored jobs have left the active statuses before the updates, so no job is counted twice.
  return restored + changed;
}

std::vector<JobCleanupItem> LocalJobStore::list_job_cleanup() const {
  Connection connection = _connect();
  return job_cleanup::list(connection);
}

QStringList LocalJobStore::job_source_files(const QStringList& job_ids) const {
  Connection connection = _connect();
  return job_cleanup::source_files(connection, job_ids);
}

int LocalJobStore::complete_interrupted_deletions() const {
  Connection connection = _connect();
  return job_cleanup::complete_interrupted(connection);
}

// Opens one connection and hands it to job_cleanup::delete_completely.
DeletionTotals LocalJobStore::delete_jobs_completely(const QStringList& job_ids, bool trash_sources) const {
  Connection connection = _connect();
  return job_cleanup::delete_completely(connection, job_ids, trash_sources);
}

// ---- the window's list reader ----

struct JobListReader::State {
  // Optional so that close can drop the connection and open can make a new one.
  std::optional<Connection> connection;
  // Taken when the connection was opened, to notice a replaced or vanished file.
  _FileIdentity identity;
  // The value seen by the last full poll; set_limit sets it to -1, which never matches, to force a
  // read.
  qint64 data_version = 0;
  // The next poll reads every listed row again instead of trusting the update times.
  bool read_all = true;
  // The last full row handed out by job().
  std::optional<LocalJob> job;

  Connection& open(const QString& path) {
    if (!connection) {
      // The identity is read before opening, so a file replaced in between makes the next poll
      // reopen.
      identity = _file_identity(path);
      connection.emplace(path);
    }
    return *connection;
  }
  void close() {
    // Dropping the row and setting read_all makes the next poll and job() trust nothing read
    // before.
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
  // A replaced or deleted file closes the connection, which would otherwise keep reading the old
  // file.
  if (state.connection && _file_identity(database_path_) != state.identity) state.close();
  try {
    Connection& connection = state.open(database_path_);
    // The quick path: same data version and no full read asked for means no change, answered
    // without a transaction.
    if (!state.read_all && _data_version(connection) == state.data_version) return false;

    // One read transaction, so the listing and the rows read after it are one snapshot.
    Transaction snapshot(connection);
    // Read inside the snapshot, so the stored version matches the rows read below.
    const qint64 data_version = _data_version(connection);
    QHash<QString, const LocalJobSummary*> known;
    if (!state.read_all) {
      // Pointers into jobs_ stay valid because jobs_ is replaced only after the loop.
      for (const LocalJobSummary& job : jobs_) known.insert(job.id, &job);
    }
    Statement listing = connection.prepare("SELECT id, updated_at FROM local_jobs ORDER BY created_at DESC LIMIT ?");
    listing.bind(1, limit_);
    Statement row = connection.prepare("SELECT " + job_summary_columns() + " FROM local_jobs WHERE id = ?");
    std::vector<LocalJobSummary> jobs;
    while (listing.step()) {
      const QString id = listing.text(0);
      const auto seen = known.constFind(id);
      // Exact equality of update times: a row whose stored time is unchanged is copied from the
      // last poll without being read.
      if (seen != known.constEnd() && (*seen)->updated_at == listing.real(1)) {
        jobs.push_back(**seen);
        continue;
      }
      // The lookup is reset before each new id is bound, since it was last stepped for the
      // previous id.
      row.reset();
      row.bind(1, id);
      // A row that the listing gave but the lookup did not find is skipped.
      if (row.step()) jobs.push_back(read_job_summary(row));
    }
    // The last lookup is finished before the counting query and the commit.
    row.reset();
    // The status and provider sit before the long texts in a row; the error is read for failed
    // jobs only.
    Statement counting = connection.prepare(
        "SELECT status, provider, CASE WHEN status = 'error' THEN error END, COUNT(*) FROM local_jobs "
        "GROUP BY 1, 2, 3 ORDER BY 1, 2, 3");
    std::vector<JobStateCount> counts;
    while (counting.step()) {
      counts.push_back(
          {counting.text(0), counting.text(1), counting.optional_text(2), static_cast<int>(counting.integer(3))});
    }
    snapshot.commit();
    // State is updated only after the commit succeeded; an earlier throw leaves jobs_, counts and
    // the version as they were.
    state.data_version = data_version;
    state.read_all = false;
    const bool changed = jobs != jobs_ || counts != state_counts_;
    jobs_ = std::move(jobs);
    state_counts_ = std::move(counts);
    return changed;
  } catch (const DatabaseError&) {
    // Closing makes the next poll reopen and read everything.
    state.close();
    throw;
  }
}

void JobListReader::set_limit(int limit) {
  // The same limit changes nothing and forces no read.
  if (limit == limit_) return;
  limit_ = limit;
  // The rows already read stay good; only the listing is asked again.
  state_->data_version = -1;
}

const LocalJob* JobListReader::fresh_job(const QString& job_id) const {
  const State& state = *state_;
  // Null unless the kept row is for this id and the listing's update time for it equals the row's;
  // a job missing from the listing is never fresh.
  if (!state.job || state.job->id != job_id) return nullptr;
  const auto listed =
      std::find_if(jobs_.begin(), jobs_.end(), [&](const LocalJobSummary& job) { return job.id == job_id; });
  return listed != jobs_.end() && listed->updated_at == state.job->updated_at ? &*state.job : nullptr;
}

void JobListReader::keep_job(LocalJob job) { state_->job = std::move(job); }

const LocalJob& JobListReader::job(const QString& job_id) {
  if (const LocalJob* fresh = fresh_job(job_id)) return *fresh;
  State& state = *state_;
  // Cleared before reading, so a failed read leaves no old row to be taken as fresh.
  state.job.reset();
  try {
    // Read outside any snapshot, possibly opening the connection that the next poll will use.
    state.job = job_rows::get(state.open(database_path_), job_id);
  } catch (const DatabaseError&) {
    state.close();
    throw;
  }
  return *state.job;
}

}  // namespace glasopis

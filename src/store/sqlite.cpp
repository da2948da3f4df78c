/*
 * Wraps the SQLite C API in three owning types: Connection opens and closes a database handle,
 * Statement compiles, binds, steps and reads one SQL statement on a Connection, and Transaction
 * brackets work in BEGIN and COMMIT or ROLLBACK. Every failing result code goes through
 * Connection::fail, which turns it into a DatabaseError whose text joins the file name, a Russian
 * reason from describe_result_code and, for file failures, the operating system's error text. A
 * Statement keeps a pointer to its Connection and a Transaction a reference, so the connection
 * must outlive both and stay at the same address while they exist.
 */
#include "store/sqlite.h"

#include <cerrno>

#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <string>
#include <utility>

#include "core/text.h"
#include "store/search_index.h"

namespace glasopis::sqlite {

namespace {

QString _native(const QString& path) { return QDir::toNativeSeparators(path); }

// Formats milliseconds as seconds with at most three significant digits and a decimal comma: 5000
// gives "5", 2500 gives "2,5", 1234 gives "1,23".
QString _seconds_text(int ms) {
  return QString::number(ms / 1000.0, 'g', 3).replace(QLatin1Char('.'), QLatin1Char(','));
}

}  // namespace

// Masking with 0xff keeps the primary code of an extended one, so SQLITE_BUSY_SNAPSHOT (517) also
// counts as busy.
bool DatabaseError::is_busy() const { return (code_ & 0xff) == SQLITE_BUSY; }

QString describe_result_code(int code, const QString& detail) {
  QString reason;
  // Extended codes are reduced to their primary code, so every SQLITE_IOERR_* variant gets the one
  // read/write reason.
  switch (code & 0xff) {
    case SQLITE_BUSY:
      reason = QStringLiteral("база данных занята другой операцией, ожидание истекло");
      break;
    case SQLITE_LOCKED:
      reason = QStringLiteral("таблица заблокирована другой операцией");
      break;
    case SQLITE_NOTADB:
      reason = QStringLiteral("файл не является базой данных SQLite");
      break;
    case SQLITE_CORRUPT:
      reason = QStringLiteral("файл базы данных повреждён");
      break;
    case SQLITE_CANTOPEN:
      reason = QStringLiteral("файл не удаётся открыть или создать");
      break;
    case SQLITE_FULL:
      reason = QStringLiteral("на диске закончилось место");
      break;
    case SQLITE_READONLY:
      reason = QStringLiteral("база данных доступна только для чтения");
      break;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      reason = QStringLiteral("нет прав доступа");
      break;
    case SQLITE_IOERR:
      reason = QStringLiteral("ошибка чтения или записи файла");
      break;
    case SQLITE_NOMEM:
      reason = QStringLiteral("не хватает памяти");
      break;
    case SQLITE_CONSTRAINT:
      reason = QStringLiteral("нарушено ограничение таблицы");
      break;
    case SQLITE_TOOBIG:
      reason = QStringLiteral("значение слишком велико");
      break;
    default:
      reason = QStringLiteral("ошибка SQLite");
      break;
  }
  // An empty detail adds nothing; otherwise it goes in parentheses after the reason.
  if (!detail.isEmpty()) reason += QStringLiteral(" (%1)").arg(detail);
  return reason;
}

// ---- Connection ----

Connection::Connection(const QString& path, int busy_timeout_ms)
    // An absolute path never starts with "file:", so SQLite builds that accept URI file names
    // still take this one as a plain file name.
    : path_(QFileInfo(path).absoluteFilePath()), busy_timeout_ms_(busy_timeout_ms) {
  // SQLITE_OPEN_NOMUTEX leaves the handle without its own locking, so one Connection must not be
  // used from two threads at once.
  const int rc = sqlite3_open_v2(to_utf8(path_).c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails; its message is read before that
    // handle is closed.
    const QString detail = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    const QString reason = describe_result_code(rc, detail);
    throw DatabaseError(QStringLiteral("Не удалось открыть базу данных %1: %2.").arg(_native(path_), reason), rc,
                        reason);
  }
  // From here on, failing calls report extended codes, which is why the checks elsewhere mask with
  // 0xff.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms_);
  // The search index's triggers tokenize on every write to the job table, from any connection.
  if (const int search_rc = search_index::install(db_); search_rc != SQLITE_OK) {
    const QString reason = describe_result_code(search_rc, QStringLiteral("полнотекстовый поиск FTS5 недоступен"));
    // The handle is closed before throwing, because the destructor never runs for an object whose
    // constructor threw.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(QStringLiteral("Не удалось открыть базу данных %1: %2.").arg(_native(path_), reason), search_rc,
                        reason);
  }
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : path_(std::move(other.path_)), busy_timeout_ms_(other.busy_timeout_ms_), db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the other one is taken, so no handle is left open.
    if (db_) sqlite3_close_v2(db_);
    path_ = std::move(other.path_);
    busy_timeout_ms_ = other.busy_timeout_ms_;
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::fail(int code) const {
  QString reason;
  if ((code & 0xff) == SQLITE_BUSY) {
    // A busy wait is reported with the timeout this connection was opened with, and not with
    // SQLite's message.
    reason = QStringLiteral("база данных занята другой операцией дольше %1 с").arg(_seconds_text(busy_timeout_ms_));
  } else {
    reason = describe_result_code(code, db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString());
    // Where a file operation failed, the operating system's own words ("No space left on
    // device") say more than SQLite's.
    const int primary = code & 0xff;
    if (db_ && (primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
      int system_error = sqlite3_system_errno(db_);
      // SQLite keeps no system code for a full disk: it reports ENOSPC (ERROR_DISK_FULL on
      // Windows, where the codes are GetLastError's) as SQLITE_FULL.
#ifdef Q_OS_WIN
      constexpr int kDiskFull = 112;
#else
      constexpr int kDiskFull = ENOSPC;
#endif
      // Example: a full disk on Linux with no stored system code becomes ENOSPC, and
      // qt_error_string adds the system's "No space left on device".
      if (system_error == 0 && primary == SQLITE_FULL) system_error = kDiskFull;
      if (system_error != 0) reason += QStringLiteral(": ") + qt_error_string(system_error);
    }
  }
  throw DatabaseError(QStringLiteral("Ошибка базы данных %1: %2.").arg(_native(path_), reason), code, reason);
}

void Connection::execute(std::string_view sql) {
  // sqlite3_exec needs NUL-terminated text, which a string_view does not promise; it also runs
  // every statement in the text in turn.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Statement Connection::prepare(std::string_view sql) { return Statement(*this, sql); }

qint64 Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

Statement::Statement(Connection& connection, std::string_view sql) : connection_(&connection) {
  // The explicit length lets a string_view without a terminating NUL be compiled; only the first
  // statement in the text is compiled.
  const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // A failed prepare may still have produced a statement object, which is released before the
    // error is thrown.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    connection.fail(rc);
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    connection_ = other.connection_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) connection_->fail(rc);
}

Statement& Statement::bind(int index, const QString& value) {
  const QByteArray utf8 = value.toUtf8();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because `utf8` is destroyed when
  // this method returns.
  check_bind(sqlite3_bind_text64(stmt_, index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                 SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, qint64 value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<QString>& value) {
  // An empty optional is bound as SQL NULL.
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any result besides a row or the end throws, so callers can loop on the boolean alone.
  connection_->fail(rc);
}

void Statement::run() {
  // Each row a statement returns is stepped past and dropped.
  while (step()) {
  }
}

// Bindings survive the reset, so a loop can rebind only the parameters that change, as
// JobListReader::poll does for each id.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

QString Statement::column_name(int column) const { return QString::fromUtf8(sqlite3_column_name(stmt_, column)); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

QString Statement::text(int column) const {
  // The pointer must be taken before the length: taking it may convert the value.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? QString::fromUtf8(data, size) : QString();
}

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

qint64 Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<QString> Statement::optional_text(int column) const {
  // The NULL test comes first because the plain readers turn NULL into an empty text or 0.0.
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::optional<double> Statement::optional_real(int column) const {
  if (is_null(column)) return std::nullopt;
  return real(column);
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  // Without Immediate, a deferred transaction takes the write lock only at its first write.
  connection_.execute(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own after some failures (disk full, I/O).
  if (!done_ && connection_.in_transaction()) {
    // sqlite3_exec is called directly and its result ignored, because execute would throw from a
    // destructor.
    sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  connection_.execute("COMMIT");
  // The flag is set only after COMMIT succeeded; a failed COMMIT throws first and leaves the
  // destructor to roll back.
  done_ = true;
}

}  // namespace glasopis::sqlite

#pragma once
// A thin RAII layer over the SQLite C API: one connection per operation, prepared statements
// with bound parameters, and a transaction that rolls back unless it was committed.
// Failures become DatabaseError with a Russian text naming the database file and the reason.
#include <QString>
#include <optional>
#include <string_view>

#include "core/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace glasopis::sqlite {

// Any failure reported by SQLite, or a database the program cannot read.
class DatabaseError : public Error {
 public:
  DatabaseError(const QString& message, int code, const QString& reason)
      : Error(message), code_(code), reason_(reason) {}
  // SQLite's extended result code (SQLITE_ERROR for the program's own checks).
  int code() const { return code_; }
  // The Russian reason alone, without the file name, for callers that phrase their own message.
  QString reason() const { return reason_; }
  // The lock wait ran out: another connection kept the database locked.
  bool is_busy() const;

 private:
  int code_;
  QString reason_;
};

// Russian text for an SQLite result code, with SQLite's own detail in parentheses when given.
QString describe_result_code(int code, const QString& detail = {});

constexpr int kDefaultBusyTimeoutMs = 5000;

class Statement;

class Connection {
 public:
  // Opens the database file, creating it when missing. The first statement, not the opening,
  // notices a file that is not a database. Throws DatabaseError.
  explicit Connection(const QString& path, int busy_timeout_ms = kDefaultBusyTimeoutMs);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statements without parameters (schema changes, transaction control).
  void execute(std::string_view sql);
  Statement prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  qint64 changes() const;
  bool in_transaction() const;

  const QString& path() const { return path_; }
  int busy_timeout_ms() const { return busy_timeout_ms_; }
  sqlite3* handle() const { return db_; }

  // Throws the DatabaseError for `code`, taking SQLite's detail text from this connection.
  [[noreturn]] void fail(int code) const;

 private:
  QString path_;
  int busy_timeout_ms_;
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQL's "?".
  Statement& bind(int index, const QString& value);
  Statement& bind(int index, double value);
  Statement& bind(int index, qint64 value);
  Statement& bind(int index, int value) { return bind(index, static_cast<qint64>(value)); }
  Statement& bind(int index, const std::optional<QString>& value);
  Statement& bind(int index, const std::optional<double>& value);
  Statement& bind_null(int index);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  bool step();
  // Runs a statement that gives no rows.
  void run();
  // Makes the statement ready to run again, keeping its bindings.
  void reset();

  int column_count() const;
  QString column_name(int column) const;
  bool is_null(int column) const;
  // A NULL reads as an empty text, 0.0 or 0 in the three plain readers.
  QString text(int column) const;
  double real(int column) const;
  qint64 integer(int column) const;
  std::optional<QString> optional_text(int column) const;
  std::optional<double> optional_real(int column) const;

 private:
  void check_bind(int rc) const;

  Connection* connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Begins a transaction; the destructor rolls it back unless commit() succeeded. A deferred one
// takes the write lock at its first write, an immediate one at once.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  explicit Transaction(Connection& connection, Kind kind = Kind::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

}  // namespace glasopis::sqlite

// The SQLite wrapper against real database files: values survive the trip, transactions roll
// back unless committed, lock waits end in a clear failure, and a foreign file stays untouched.
#include <gtest/gtest.h>

#include <QDir>
#include <optional>
#include <stdexcept>

#include "store/sqlite.h"
#include "support/temp_root.h"

using namespace glasopis;
using namespace glasopis::sqlite;
using glasopis::testing::read_bytes;
using glasopis::testing::TempDir;
using glasopis::testing::write_bytes;

namespace {

qint64 count_rows(Connection& connection) {
  Statement count = connection.prepare("SELECT COUNT(*) FROM t");
  count.step();
  return count.integer(0);
}

}  // namespace

TEST(SqliteWrapper, ValuesSurviveTheRoundTrip) {
  TempDir dir;
  Connection connection(dir.file("values.sqlite"));
  connection.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, text_value TEXT, real_value REAL)");

  struct Case {
    std::optional<QString> text;
    std::optional<double> real;
  };
  const Case cases[] = {
      {QStringLiteral("Лекция «Введение» 🎙"), 0.125},
      {QString(), 0.0},  // an empty text is not NULL
      {QString::fromUtf8("a\0b", 3), -1e300},
      {std::nullopt, std::nullopt},
  };
  Statement insert = connection.prepare("INSERT INTO t (k, text_value, real_value) VALUES (?, ?, ?)");
  for (int k = 0; k < 4; ++k) {
    insert.reset();
    insert.bind(1, k).bind(2, cases[k].text).bind(3, cases[k].real);
    insert.run();
  }
  Statement select = connection.prepare("SELECT text_value, real_value FROM t ORDER BY k");
  for (const Case& expected : cases) {
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.optional_text(0), expected.text);
    EXPECT_EQ(select.optional_real(1), expected.real);
  }
  EXPECT_FALSE(select.step());
}

TEST(SqliteWrapper, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  Connection connection(dir.file("tx.sqlite"));
  connection.execute("CREATE TABLE t (v TEXT)");

  EXPECT_THROW(
      {
        Transaction transaction(connection);
        connection.execute("INSERT INTO t VALUES ('lost')");
        throw std::runtime_error("failure in the middle of an operation");
      },
      std::runtime_error);
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(count_rows(connection), 0);

  {
    Transaction transaction(connection);
    connection.execute("INSERT INTO t VALUES ('kept')");
    transaction.commit();
  }
  Connection other(dir.file("tx.sqlite"));
  EXPECT_EQ(count_rows(other), 1);
}

TEST(SqliteWrapper, LockHeldTooLongFailsAsBusyAndRollsBack) {
  TempDir dir;
  const QString path = dir.file("busy.sqlite");
  Connection holder(path);
  holder.execute("CREATE TABLE t (v TEXT)");
  holder.execute("BEGIN IMMEDIATE");
  holder.execute("INSERT INTO t VALUES ('holder')");

  Connection waiter(path, 150);
  try {
    Transaction transaction(waiter);
    waiter.execute("INSERT INTO t VALUES ('waiter')");
    transaction.commit();
    FAIL() << "the write should not get the lock";
  } catch (const DatabaseError& e) {
    // The failure must be reported as busy, and its message must carry the database path in native
    // separators so the user can tell which file is locked.
    EXPECT_TRUE(e.is_busy());
    EXPECT_TRUE(e.message().contains(QDir::toNativeSeparators(path))) << e.message().toStdString();
    EXPECT_TRUE(e.message().contains(QStringLiteral("занята"))) << e.message().toStdString();
  }
  EXPECT_FALSE(waiter.in_transaction());

  holder.execute("COMMIT");
  {
    Transaction transaction(waiter);
    waiter.execute("INSERT INTO t VALUES ('waiter')");
    transaction.commit();
  }
  EXPECT_EQ(count_rows(holder), 2);
}

TEST(SqliteWrapper, FileThatIsNotADatabaseFailsClearlyAndStaysUntouched) {
  TempDir dir;
  const QString path = dir.file("notes.sqlite");
  const QByteArray content = QByteArray("Это просто текст, а не база данных.\n").repeated(200);
  write_bytes(path, content);

  Connection connection(path);
  try {
    connection.execute("CREATE TABLE IF NOT EXISTS t (v TEXT)");
    FAIL() << "a text file was taken for a database";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.message().contains(QDir::toNativeSeparators(path))) << e.message().toStdString();
    EXPECT_TRUE(e.reason().contains(QStringLiteral("не является базой данных SQLite"))) << e.reason().toStdString();
  }
  EXPECT_EQ(read_bytes(path), content);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("notes.sqlite")});
}

TEST(SqliteWrapper, FailuresNameTheFile) {
  TempDir dir;
  const QString missing_folder = dir.file("no/such/folder/db.sqlite");
  try {
    Connection connection(missing_folder);
    FAIL() << "opened a database in a folder that does not exist";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Не удалось открыть базу данных ")));
    EXPECT_TRUE(e.message().contains(QDir::toNativeSeparators(missing_folder)));
  }

  Connection connection(dir.file("syntax.sqlite"));
  try {
    // The misspelled keyword makes preparation fail, which checks that SQL errors also carry the
    // file path and not only open errors.
    connection.prepare("SELEKT 1");
    FAIL() << "bad SQL was prepared";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.message().contains(QDir::toNativeSeparators(dir.file("syntax.sqlite"))));
  }
}

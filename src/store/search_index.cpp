#include "store/search_index.h"

#include <sqlite3.h>

#include <QStringList>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "store/search_ranking.h"
#include "store/search_tokenizer.h"

namespace glasopis {

using search_ranking::indexed_fields;
using search_ranking::IndexedField;
using search_ranking::rank_setting;
using search_words::kTokenizerSetting;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

fts5_api* _fts5_api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  sqlite3_bind_pointer(statement, 1, reinterpret_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  return api;
}

// "original_filename, transcript, …" with each name after `prefix`.
std::string _column_list(std::string_view prefix) {
  std::string list;
  for (const IndexedField& field : indexed_fields()) {
    if (!list.empty()) list += ", ";
    list += prefix;
    list += field.name;
  }
  return list;
}

std::string _changed_condition() {
  std::string condition = "old.id IS NOT new.id";
  for (const IndexedField& field : indexed_fields()) {
    condition += std::string(" OR old.") + field.name + " IS NOT new." + field.name;
  }
  return condition;
}

// Statements of a trigger that keep, for each field (with `only_changed`, each field the update
// changed), the value the index holds for job `job`: the first change after the index last
// caught up wins (INSERT OR IGNORE), and only a job the index holds has values to keep.
std::string _keep_old_values(const std::string& job, bool only_changed) {
  std::string statements;
  for (const IndexedField& field : indexed_fields()) {
    const std::string name = field.name;
    std::string condition = "EXISTS (SELECT 1 FROM local_jobs_search_docs WHERE job_id = " + job + ")";
    if (only_changed) condition = "old." + name + " IS NOT new." + name + " AND " + condition;
    statements += "INSERT OR IGNORE INTO local_jobs_search_pending (job_id, field, old_value) SELECT " + job + ", '" +
                  name + "', old." + name + " WHERE " + condition + "; ";
  }
  return statements;
}

// The triggers record what changed in local_jobs_search_pending, a plain table: any program can
// write the job table, with or without the tokenizer, and a write pays for no tokenizing. The
// index itself catches up from that table before a search (search_index::catch_up). The index
// holds no copy of the texts (content=''); removing a job's row needs the values it was indexed
// with, which are the pending old values of the fields that changed and the stored values of
// the others.
std::vector<std::string> _trigger_schema() {
  std::string fields;
  for (const IndexedField& field : indexed_fields()) fields += std::string(", ") + field.name;
  return {
      "CREATE TABLE local_jobs_search_pending (job_id TEXT NOT NULL, field TEXT NOT NULL, old_value TEXT, "
      "UNIQUE (job_id, field))",
      "CREATE TRIGGER local_jobs_search_insert AFTER INSERT ON local_jobs BEGIN "
      "INSERT OR IGNORE INTO local_jobs_search_pending (job_id, field) VALUES (new.id, ''); END",
      "CREATE TRIGGER local_jobs_search_update AFTER UPDATE OF id" + fields + " ON local_jobs WHEN " +
          _changed_condition() +
          " BEGIN "
          "UPDATE OR IGNORE local_jobs_search_pending SET job_id = new.id WHERE job_id = old.id AND "
          "old.id IS NOT new.id; "
          "UPDATE local_jobs_search_docs SET job_id = new.id WHERE job_id = old.id AND old.id IS NOT new.id; " +
          _keep_old_values("new.id", true) +
          "INSERT OR IGNORE INTO local_jobs_search_pending (job_id, field) VALUES (new.id, ''); END",
      "CREATE TRIGGER local_jobs_search_delete AFTER DELETE ON local_jobs BEGIN " + _keep_old_values("old.id", false) +
          "INSERT OR IGNORE INTO local_jobs_search_pending (job_id, field) VALUES (old.id, ''); END",
  };
}

// The schema of the index, filled from the rows already stored. Rows of the index are numbered
// by local_jobs_search_docs, which maps them to job ids: the implicit rowid of local_jobs may
// change with VACUUM.
std::vector<std::string> _schema() {
  const std::string columns = _column_list("");
  std::vector<std::string> statements{
      "CREATE TABLE local_jobs_search_docs (docid INTEGER PRIMARY KEY, job_id TEXT NOT NULL UNIQUE)",
      "CREATE VIRTUAL TABLE local_jobs_search USING fts5(" + columns + ", content='', tokenize='" + kTokenizerSetting +
          "')",
      "INSERT INTO local_jobs_search (local_jobs_search, rank) VALUES ('rank', '" + rank_setting() + "')",
      "INSERT INTO local_jobs_search_docs (job_id) SELECT id FROM local_jobs ORDER BY created_at",
      "INSERT INTO local_jobs_search (rowid, " + columns + ") SELECT d.docid, " + _column_list("j.") +
          " FROM local_jobs_search_docs AS d JOIN local_jobs AS j ON j.id = d.job_id",
      "INSERT INTO local_jobs_search (local_jobs_search) VALUES ('optimize')",
  };
  for (std::string& trigger : _trigger_schema()) statements.push_back(std::move(trigger));
  return statements;
}

// Brings the index up to date with what the triggers recorded, for every pending job at once:
// the indexed values out, the stored values in, the job's number dropped when the job is gone.
std::vector<std::string> _catch_up_statements() {
  const std::string columns = _column_list("");
  std::string old_values;
  std::string joins;
  for (std::size_t i = 0; i < indexed_fields().size(); ++i) {
    const std::string name = indexed_fields()[i].name;
    const std::string p = "p" + std::to_string(i);
    old_values += ", CASE WHEN " + p + ".job_id IS NULL THEN j." + name + " ELSE " + p + ".old_value END";
    joins += " LEFT JOIN local_jobs_search_pending AS " + p + " ON " + p + ".job_id = d.job_id AND " + p +
             ".field = '" + name + "'";
  }
  const std::string pending_jobs = "(SELECT DISTINCT job_id FROM local_jobs_search_pending)";
  return {
      "INSERT INTO local_jobs_search (local_jobs_search, rowid, " + columns + ") SELECT 'delete', d.docid" +
          old_values + " FROM local_jobs_search_docs AS d LEFT JOIN local_jobs AS j ON j.id = d.job_id" + joins +
          " WHERE d.job_id IN " + pending_jobs,
      "DELETE FROM local_jobs_search_docs WHERE job_id IN " + pending_jobs +
          " AND job_id NOT IN (SELECT id FROM local_jobs)",
      "INSERT INTO local_jobs_search_docs (job_id) SELECT id FROM local_jobs WHERE id IN " + pending_jobs +
          " AND id NOT IN (SELECT job_id FROM local_jobs_search_docs) ORDER BY created_at",
      "INSERT INTO local_jobs_search (rowid, " + columns + ") SELECT d.docid, " + _column_list("j.") +
          " FROM local_jobs_search_docs AS d JOIN local_jobs AS j ON j.id = d.job_id WHERE d.job_id IN " + pending_jobs,
      "DELETE FROM local_jobs_search_pending",
  };
}

// A table older than some of the indexed columns is not migrated (reading its rows fails with
// the missing column's name); it gets no index either.
bool _has_indexed_columns(Connection& connection) {
  QStringList existing;
  Statement info = connection.prepare("PRAGMA table_info(local_jobs)");
  while (info.step()) existing << info.text(1);
  return std::all_of(indexed_fields().begin(), indexed_fields().end(),
                     [&](const IndexedField& field) { return existing.contains(QLatin1String(field.name)); });
}

bool _table_exists(Connection& connection, const char* name) {
  Statement check = connection.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  check.bind(1, QString::fromLatin1(name));
  return check.step();
}

// Whether the index exists and was made with the current tokenizer.
bool _index_is_current(Connection& connection) {
  Statement definition =
      connection.prepare("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'local_jobs_search'");
  // Made by the current tokenizer, over the current fields (a new output kind adds one).
  return definition.step() &&
         definition.text(0).contains(QStringLiteral("tokenize='%1'").arg(QLatin1String(kTokenizerSetting))) &&
         definition.text(0).contains(QString::fromStdString("fts5(" + _column_list("") + ", content=''"));
}

}  // namespace

namespace search_index {

int install(sqlite3* db) {
  fts5_api* api = _fts5_api(db);
  if (!api) return SQLITE_ERROR;
  int rc = search_words::install_tokenizer(api);
  if (rc == SQLITE_OK) rc = search_ranking::install_functions(api);
  return rc;
}

void create(Connection& connection) {
  const auto ready = [&] {
    return _index_is_current(connection) && _table_exists(connection, "local_jobs_search_pending");
  };
  if (ready() || !_has_indexed_columns(connection)) return;
  // Immediate: a second program starting at the same moment waits here, then finds the index.
  Transaction transaction(connection, Transaction::Kind::Immediate);
  if (ready()) return;
  if (_table_exists(connection, "local_jobs_search") && !_index_is_current(connection)) {
    // Made by an earlier tokenizer: its tokens would miss words the current one finds (accented
    // ones, prefixes), so it is built again from the stored rows.
    connection.execute(
        "DROP TRIGGER IF EXISTS local_jobs_search_insert; DROP TRIGGER IF EXISTS local_jobs_search_update; "
        "DROP TRIGGER IF EXISTS local_jobs_search_delete; DROP TABLE IF EXISTS local_jobs_search_pending; "
        "DROP TABLE IF EXISTS local_jobs_search_docs; DROP TABLE local_jobs_search");
  }
  if (_table_exists(connection, "local_jobs_search")) {
    // An index whose triggers tokenized every write themselves: its rows are right, only the
    // triggers change.
    connection.execute(
        "DROP TRIGGER IF EXISTS local_jobs_search_insert; DROP TRIGGER IF EXISTS local_jobs_search_update; "
        "DROP TRIGGER IF EXISTS local_jobs_search_delete");
    for (const std::string& statement : _trigger_schema()) connection.execute(statement);
  } else {
    for (const std::string& statement : _schema()) connection.execute(statement);
  }
  transaction.commit();
}

void catch_up(Connection& connection) {
  if (!_table_exists(connection, "local_jobs_search_pending")) return;
  const auto nothing_pending = [&] {
    return !connection.prepare("SELECT 1 FROM local_jobs_search_pending LIMIT 1").step();
  };
  if (nothing_pending()) return;
  Transaction transaction(connection, Transaction::Kind::Immediate);
  if (nothing_pending()) return;
  static const std::vector<std::string> statements = _catch_up_statements();
  for (const std::string& statement : statements) connection.execute(statement);
  transaction.commit();
}

}  // namespace search_index

}  // namespace glasopis

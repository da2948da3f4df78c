#pragma once
// A data root, settings, store and service for pipeline tests, with a write log: a trigger on
// the job table records every update, so a test sees each status and message in order however
// fast the worker moves.
#include <QDir>
#include <QString>
#include <memory>
#include <vector>

#include "service/service.h"
#include "settings/config.h"
#include "store/sqlite.h"
#include "store/storage.h"
#include "support/temp_root.h"

namespace glasopis::testing {

struct LoggedWrite {
  QString job_id;
  QString status;
  QString message;
};

inline void install_write_log(const QString& database_path) {
  sqlite::Connection db(database_path);
  db.execute(
      "CREATE TABLE IF NOT EXISTS write_log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT, status TEXT, message TEXT);"
      "CREATE TRIGGER IF NOT EXISTS log_updates AFTER UPDATE ON local_jobs BEGIN "
      "INSERT INTO write_log (id, status, message) VALUES (NEW.id, NEW.status, COALESCE(NEW.message, '')); END;");
}

inline std::vector<LoggedWrite> read_write_log(const QString& database_path, const QString& job_id = QString()) {
  sqlite::Connection db(database_path);
  auto st = db.prepare("SELECT id, status, message FROM write_log ORDER BY n");
  std::vector<LoggedWrite> out;
  while (st.step()) {
    LoggedWrite w{st.text(0), st.text(1), st.text(2)};
    if (job_id.isEmpty() || w.job_id == job_id) out.push_back(w);
  }
  return out;
}

// Settings of a fresh root with an in-memory credential store; `updates` are saved first.
inline std::shared_ptr<const LocalSettings> make_settings(const QString& root, const SettingsUpdates& updates = {}) {
  auto store = std::make_shared<MemoryCredentialStore>();
  LocalSettings s = LocalSettings::load(root, store);
  if (!updates.empty()) s = s.save_updates(updates);
  return std::make_shared<const LocalSettings>(s);
}

}  // namespace glasopis::testing

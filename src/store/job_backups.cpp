#include "store/job_backups.h"

#include <string>

#include "core/output_kinds.h"

namespace glasopis::job_backups {

std::vector<const OutputKind*> output_columns() {
  std::vector<const OutputKind*> kinds;
  for (const OutputKind& kind : output_kinds()) {
    if (kind.maker != OutputMaker::transcription) kinds.push_back(&kind);
  }
  return kinds;
}

namespace {

// What a retry resets, in both tables under the same names: the engine's result and every
// output kind's text.
std::string _result_columns() {
  std::string list = "provider, transcript, words_json";
  for (const OutputKind* kind : output_columns()) list += std::string(", ") + kind->key;
  return list +
         ", language, language_probability, transcription_seconds, processing_seconds, audio_path, "
         "full_transcript_path";
}

// The kept result: the backup's columns and what the user changed on them.
std::string _kept_columns() { return _result_columns() + ", original_words_json, speaker_names_json"; }

}  // namespace

void save(sqlite::Connection& connection, const QString& job_id, double now) {
  sqlite::Statement insert =
      connection.prepare(std::string("INSERT OR REPLACE INTO local_job_backups (job_id, saved_at, ") +
                         _result_columns() + ") SELECT id, ?, " + _result_columns() + " FROM local_jobs WHERE id = ?");
  insert.bind(1, now).bind(2, job_id);
  insert.run();
}

bool exists(sqlite::Connection& connection, const QString& job_id) {
  sqlite::Statement select = connection.prepare("SELECT 1 FROM local_job_backups WHERE job_id = ?");
  select.bind(1, job_id);
  return select.step();
}

bool restore(sqlite::Connection& connection, const QString& job_id, const QString& error, const QString& message,
             double now) {
  sqlite::Statement update = connection.prepare(
      std::string("UPDATE local_jobs SET (") + _result_columns() + ") = (SELECT " + _result_columns() +
      " FROM local_job_backups WHERE job_id = ?1), status = 'done', error = ?2, message = ?3, updated_at = ?4 "
      "WHERE id = ?1 AND EXISTS (SELECT 1 FROM local_job_backups WHERE job_id = ?1)");
  update.bind(1, job_id).bind(2, error).bind(3, message).bind(4, now);
  update.run();
  const bool restored = connection.changes() > 0;
  remove(connection, job_id);
  return restored;
}

void remove(sqlite::Connection& connection, const QString& job_id) {
  sqlite::Statement remove = connection.prepare("DELETE FROM local_job_backups WHERE job_id = ?");
  remove.bind(1, job_id);
  remove.run();
}

void save_kept(sqlite::Connection& connection, const QString& job_id, double now) {
  sqlite::Statement insert =
      connection.prepare(std::string("INSERT OR REPLACE INTO local_job_kept_results (job_id, saved_at, ") +
                         _kept_columns() + ") SELECT id, ?, " + _kept_columns() + " FROM local_jobs WHERE id = ?");
  insert.bind(1, now).bind(2, job_id);
  insert.run();
}

bool kept_exists(sqlite::Connection& connection, const QString& job_id) {
  sqlite::Statement select = connection.prepare("SELECT 1 FROM local_job_kept_results WHERE job_id = ?");
  select.bind(1, job_id);
  return select.step();
}

bool restore_kept(sqlite::Connection& connection, const QString& job_id, const QString& message, double now) {
  sqlite::Statement update = connection.prepare(
      std::string("UPDATE local_jobs SET (") + _kept_columns() + ") = (SELECT " + _kept_columns() +
      " FROM local_job_kept_results WHERE job_id = ?1), status = 'done', error = NULL, message = ?2, updated_at = ?3 "
      "WHERE id = ?1 AND EXISTS (SELECT 1 FROM local_job_kept_results WHERE job_id = ?1)");
  update.bind(1, job_id).bind(2, message).bind(3, now);
  update.run();
  const bool restored = connection.changes() > 0;
  remove_kept(connection, job_id);
  return restored;
}

void remove_kept(sqlite::Connection& connection, const QString& job_id) {
  sqlite::Statement remove = connection.prepare("DELETE FROM local_job_kept_results WHERE job_id = ?");
  remove.bind(1, job_id);
  remove.run();
}

}  // namespace glasopis::job_backups

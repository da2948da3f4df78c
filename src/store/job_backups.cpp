#include "store/job_backups.h"

#include <string>

namespace glasopis::job_backups {

namespace {

// What a retry resets, in both tables under the same names.
constexpr const char* kColumns =
    "provider, transcript, words_json, summary, notes, timestamps, speakers, checklist, faq, subtitles, guide, "
    "post, language, language_probability, transcription_seconds, processing_seconds, audio_path, "
    "full_transcript_path";

constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS local_job_backups (
  job_id TEXT PRIMARY KEY,
  saved_at REAL NOT NULL,
  provider TEXT NOT NULL,
  transcript TEXT NOT NULL,
  words_json TEXT NOT NULL,
  summary TEXT NOT NULL,
  notes TEXT NOT NULL,
  timestamps TEXT NOT NULL,
  speakers TEXT NOT NULL,
  checklist TEXT NOT NULL,
  faq TEXT NOT NULL,
  subtitles TEXT NOT NULL,
  guide TEXT NOT NULL,
  post TEXT NOT NULL,
  language TEXT,
  language_probability REAL,
  transcription_seconds REAL,
  processing_seconds REAL,
  audio_path TEXT,
  full_transcript_path TEXT
))sql";

// The kept result: the backup's columns and what the user changed on them.
constexpr const char* kKeptColumns =
    "provider, transcript, words_json, summary, notes, timestamps, speakers, checklist, faq, subtitles, guide, "
    "post, language, language_probability, transcription_seconds, processing_seconds, audio_path, "
    "full_transcript_path, original_words_json, speaker_names_json";

constexpr const char* kCreateKeptTable = R"sql(
CREATE TABLE IF NOT EXISTS local_job_kept_results (
  job_id TEXT PRIMARY KEY,
  saved_at REAL NOT NULL,
  provider TEXT NOT NULL,
  transcript TEXT NOT NULL,
  words_json TEXT NOT NULL,
  summary TEXT NOT NULL,
  notes TEXT NOT NULL,
  timestamps TEXT NOT NULL,
  speakers TEXT NOT NULL,
  checklist TEXT NOT NULL,
  faq TEXT NOT NULL,
  subtitles TEXT NOT NULL,
  guide TEXT NOT NULL,
  post TEXT NOT NULL,
  language TEXT,
  language_probability REAL,
  transcription_seconds REAL,
  processing_seconds REAL,
  audio_path TEXT,
  full_transcript_path TEXT,
  original_words_json TEXT NOT NULL,
  speaker_names_json TEXT NOT NULL
))sql";

}  // namespace

void create_table(sqlite::Connection& connection) {
  connection.execute(kCreateTable);
  connection.execute(kCreateKeptTable);
}

void save(sqlite::Connection& connection, const QString& job_id, double now) {
  sqlite::Statement insert = connection.prepare(std::string("INSERT OR REPLACE INTO local_job_backups (job_id, saved_at, ") +
                                                kColumns + ") SELECT id, ?, " + kColumns +
                                                " FROM local_jobs WHERE id = ?");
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
      std::string("UPDATE local_jobs SET (") + kColumns + ") = (SELECT " + kColumns +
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
                         kKeptColumns + ") SELECT id, ?, " + kKeptColumns + " FROM local_jobs WHERE id = ?");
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
      std::string("UPDATE local_jobs SET (") + kKeptColumns + ") = (SELECT " + kKeptColumns +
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

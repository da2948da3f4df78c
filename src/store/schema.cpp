#include "store/schema.h"

#include <QSet>
#include <array>
#include <string>

#include "core/output_kinds.h"
#include "store/job.h"
#include "store/job_backups.h"
#include "store/search_index.h"

namespace glasopis::schema {

using sqlite::Connection;
using sqlite::Statement;

namespace {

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

// What the cleanup list reads of every job, in its order: the list is read from this index alone.
// In the table those columns stand after the long texts, and reaching them would walk every
// transcript's overflow pages (a second and more for a library of thousands of lectures).
constexpr const char* kCreateFilesIndex =
    "CREATE INDEX IF NOT EXISTS local_jobs_files_idx ON local_jobs (created_at DESC, id, original_filename, "
    "status, source_path, audio_path, full_transcript_path, screenshots_json)";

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

// Jobs whose deletion has begun: the mark is made before the first file goes and removed with
// the rows, so a deletion cut short (a killed program, a power cut) is seen and completed later.
constexpr const char* kCreateDeletions = "CREATE TABLE IF NOT EXISTS local_job_deletions (job_id TEXT PRIMARY KEY)";

// The speed of the last local run per model, for the expected time of the next one.
constexpr const char* kCreateSpeeds = R"sql(
CREATE TABLE IF NOT EXISTS transcription_speeds (
  model TEXT PRIMARY KEY,
  seconds_per_second REAL NOT NULL,
  measured_at REAL NOT NULL
))sql";

// The word list of the data folder (see glossary.h): each term once whatever its case (`term_key`
// is the term in lower case), its heard forms separated by commas; the corrections seen so far
// that are no term yet, counted by heard and written form; the terms the user refused; the
// jobs added without the list; and the list's one option.
constexpr const char* kCreateGlossary = R"sql(
CREATE TABLE IF NOT EXISTS glossary_terms (
  term_key TEXT PRIMARY KEY,
  term TEXT NOT NULL,
  heard_as TEXT NOT NULL DEFAULT '',
  corrections INTEGER NOT NULL DEFAULT 0,
  added_at REAL NOT NULL
))sql";
constexpr const char* kCreateGlossaryCorrections = R"sql(
CREATE TABLE IF NOT EXISTS glossary_corrections (
  heard_key TEXT NOT NULL,
  written TEXT NOT NULL,
  heard TEXT NOT NULL,
  times INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (heard_key, written)
))sql";
constexpr const char* kCreateGlossaryDeclined =
    "CREATE TABLE IF NOT EXISTS glossary_declined (term_key TEXT PRIMARY KEY)";
constexpr const char* kCreateGlossaryOffJobs = "CREATE TABLE IF NOT EXISTS glossary_off_jobs (job_id TEXT PRIMARY KEY)";
constexpr const char* kCreateGlossaryOptions =
    "CREATE TABLE IF NOT EXISTS glossary_options (name TEXT PRIMARY KEY, value TEXT NOT NULL)";

// The retry backups (see job_backups.h): the result columns a retry resets, the kept result with
// what the user changed on them.
std::string _create_table(const char* name, bool kept) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + name +
                    " (job_id TEXT PRIMARY KEY, saved_at REAL NOT NULL, provider TEXT NOT NULL, "
                    "transcript TEXT NOT NULL, words_json TEXT NOT NULL";
  for (const OutputKind* kind : job_backups::output_columns())
    sql += std::string(", ") + kind->key + " TEXT NOT NULL DEFAULT ''";
  sql +=
      ", language TEXT, language_probability REAL, transcription_seconds REAL, processing_seconds REAL, "
      "audio_path TEXT, full_transcript_path TEXT";
  if (kept) sql += ", original_words_json TEXT NOT NULL, speaker_names_json TEXT NOT NULL";
  return sql + ")";
}

// A table made before an output kind existed gets its column.
void _add_missing_output_columns(sqlite::Connection& connection, const char* table) {
  QSet<QString> existing;
  sqlite::Statement info = connection.prepare(std::string("PRAGMA table_info(") + table + ")");
  while (info.step()) existing.insert(info.text(1));
  for (const OutputKind* kind : job_backups::output_columns()) {
    if (existing.contains(kind->key_text())) continue;
    connection.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + kind->key + " TEXT NOT NULL DEFAULT ''");
  }
}

}  // namespace

void create_or_migrate(Connection& connection) {
  connection.execute(kCreateTable);
  connection.execute(kCreateIndex);
  connection.execute(kCreateSegments);
  connection.execute(kCreateSegmentsIndex);
  connection.execute(kCreateSpeeds);
  connection.execute(kCreateDeletions);
  for (const char* sql : {kCreateGlossary, kCreateGlossaryCorrections, kCreateGlossaryDeclined, kCreateGlossaryOffJobs,
                          kCreateGlossaryOptions})
    connection.execute(sql);
  QSet<QString> existing;
  {
    Statement info = connection.prepare("PRAGMA table_info(local_jobs)");
    while (info.step()) existing.insert(info.text(1));
  }
  for (const _AddedColumn& column : kAddedColumns) {
    if (existing.contains(QLatin1String(column.name))) continue;
    connection.execute(std::string("ALTER TABLE local_jobs ADD COLUMN ") + column.definition);
    existing.insert(QLatin1String(column.name));
  }
  // The key comes from the program's own table, never from outside.
  for (const OutputKind* kind : job_rows::added_output_kinds()) {
    if (existing.contains(kind->key_text())) continue;
    connection.execute(std::string("ALTER TABLE local_jobs ADD COLUMN ") + kind->key + " TEXT NOT NULL DEFAULT ''");
  }
  // A table too old to have the columns is refused by the first read, naming the column.
  const bool has_file_columns = existing.contains(QStringLiteral("full_transcript_path")) &&
                                existing.contains(QStringLiteral("screenshots_json"));
  if (has_file_columns) connection.execute(kCreateFilesIndex);
  connection.execute(_create_table("local_job_backups", false));
  connection.execute(_create_table("local_job_kept_results", true));
  _add_missing_output_columns(connection, "local_job_backups");
  _add_missing_output_columns(connection, "local_job_kept_results");
  search_index::create(connection);
}

}  // namespace glasopis::schema

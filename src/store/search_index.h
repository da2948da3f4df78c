#pragma once
// The full-text index over every job: an FTS5 table over the file name, the transcript and the
// other outputs, kept up to date through triggers on `local_jobs` that record what changed, and
// caught up from that record before a search.
#include "store/sqlite.h"

struct sqlite3;

namespace glasopis {

namespace search_index {

// Registers the index's tokenizer and its hit-counting function on a new connection. A connection
// that searches or catches the index up needs them; the triggers themselves need neither.
// Gives an SQLite result code.
int install(sqlite3* db);
// Creates the index, its triggers and its rank setting, and fills it from the rows already
// stored, when the database does not have it yet. The job table itself is left as it is.
void create(sqlite::Connection& connection);
// Applies to the index what the triggers recorded since it last caught up. search_jobs() calls it
// first. Throws DatabaseError (a locked or read-only database).
void catch_up(sqlite::Connection& connection);

}  // namespace search_index

}  // namespace glasopis

#pragma once
// The database's tables: the one place that creates them and brings an older database up to the
// program's version. Outside programs read `local_jobs`, so its columns only ever grow, in a
// fixed order.
#include "store/sqlite.h"

namespace glasopis::schema {

// Creates every table the store uses when missing, adds the columns an older version lacked and
// creates the search index. Throws DatabaseError.
void create_or_migrate(sqlite::Connection& connection);

}  // namespace glasopis::schema

#pragma once

// The database schema: the tables and indexes, and the column additions of earlier versions.

#include "db/sqlite.h"

namespace parlowen::db::migrations {

// Brings the schema up to date: the four column additions of earlier versions, then every
// missing table and index. Safe to run at every start.
Result<void> run(Connection& conn);

}  // namespace parlowen::db::migrations

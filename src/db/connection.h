#pragma once

// Opening the program's database, parlowen.db in the data folder, and its sync level.

#include <filesystem>

#include "db/sqlite.h"

namespace parlowen::db::connection {

inline constexpr const char* kDatabaseFile = "parlowen.db";

// Opens (creating if needed) parlowen.db in `data_dir`, creating the directory and its
// missing parents first. The connection runs in WAL mode with foreign keys on and waits
// up to 5 s for a lock held by another connection.
Result<Connection> open(const std::filesystem::path& data_dir);

// Commits without waiting for the disk (PRAGMA synchronous=NORMAL). In WAL mode the file
// stays sound; a power loss may lose the last moments' commits.
Result<void> sync_normal(Connection& conn);

}  // namespace parlowen::db::connection

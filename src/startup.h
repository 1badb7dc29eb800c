#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "db/sqlite.h"

namespace parlowen::startup {

// Opens parlowen.db in `data_dir`, brings its schema up to date and seeds the settings,
// templates and model catalogue, then finishes the sessions that a crash left recording
// (from their files in `recordings`). A failure answers the fatal line that stops start-up:
// the step's message, ": " and the error's debug form.
std::expected<db::Connection, std::string> prepare_database(const std::filesystem::path& data_dir);

}  // namespace parlowen::startup

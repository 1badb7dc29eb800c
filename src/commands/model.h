#pragma once

// The model commands of the windows: the catalogue, the selection, deletion, and a download
// with progress events.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "commands/owed.h"
#include "db/models.h"
#include "models/downloader.h"
#include "runtime.h"

namespace parlowen::commands::model {

CommandResult<std::vector<db::models::ModelRecord>> get_models(AppHandle& app);
CommandResult<std::vector<db::models::ModelRecord>> get_models_by_type(AppHandle& app, const std::string& model_type);
CommandResult<Null> select_model(AppHandle& app, const std::string& model_id, const std::string& model_type);
CommandResult<Null> delete_model(AppHandle& app, const std::string& model_id);
// Downloads a catalogue model into its folder with progress events; a ready model
// answers at once. The database work runs on the blocking pool; the end of a download that
// the database does not take now is owed, and a file in place answered once its row is
// `ready`.
runtime::Task<CommandResult<Null>> download_model(AppHandlePtr app, std::string model_id);
// Writes an owed end of a download into its row on `conn` (the retry of what is owed holds
// its lock) and tells the command that waits for it, unless it is kept for the next attempt.
owed::Written write_owed_end(const AppHandlePtr& app, db::Connection& conn, state::DownloadEnd& end);

// A download's progress sent to the windows as model-download-progress while `app` lives.
models::downloader::ProgressCallback progress_events(const AppHandlePtr& app);

}  // namespace parlowen::commands::model

#pragma once

// The model commands of the windows: the catalogue, the selection, deletion, and a download
// with progress events.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "db/models.h"
#include "models/downloader.h"
#include "runtime.h"

namespace parlowen::commands::model {

CommandResult<std::vector<db::models::ModelRecord>> get_models(AppHandle& app);
CommandResult<std::vector<db::models::ModelRecord>> get_models_by_type(AppHandle& app, const std::string& model_type);
CommandResult<Null> select_model(AppHandle& app, const std::string& model_id, const std::string& model_type);
CommandResult<Null> delete_model(AppHandle& app, const std::string& model_id);
// Downloads a catalogue model into its folder with progress events; a ready model
// answers at once.
runtime::Task<CommandResult<Null>> download_model(AppHandlePtr app, std::string model_id);

// A download's progress sent to the windows as model-download-progress while `app` lives.
models::downloader::ProgressCallback progress_events(const AppHandlePtr& app);

}  // namespace parlowen::commands::model

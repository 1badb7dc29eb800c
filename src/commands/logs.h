#pragma once

// The logging commands of the windows (`commands::logging`).

#include <string>

#include "app_handle.h"
#include "commands/common.h"
#include "runtime.h"

namespace parlowen::commands::logging {

// Target of the lines the windows send.
inline constexpr const char* kFrontendTarget = "frontend";

// "error", "warn" and "debug" log at their level, any other text at INFO.
CommandResult<Null> log_from_frontend(const std::string& level, const std::string& message);
// `logs` under the data directory; neither created nor tested.
CommandResult<std::string> get_log_directory(AppHandle& app);
// Creates the folder when it is missing and shows it with xdg-open. A failed start of
// xdg-open, or its failure within a few seconds (no application to open a folder), answers a
// failure and logs a warning; an opener that runs on is not waited for.
runtime::Task<CommandResult<Null>> open_log_directory(AppHandlePtr app);

}  // namespace parlowen::commands::logging

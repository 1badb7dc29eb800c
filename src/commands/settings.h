#pragma once

// The settings commands of the windows, and the global shortcut that the settings ask for.

#include <map>
#include <optional>
#include <string>

#include "app_handle.h"
#include "commands/common.h"

namespace parlowen::commands::settings {

// The shortcut when no `global_shortcut_key` is stored.

// The accelerator the settings ask for, none when the shortcut is off: on when no
// `global_shortcut_enabled` row exists or it holds exactly "true"; the stored
// `global_shortcut_key` or the default. A failed read counts as a missing row.
CommandResult<std::optional<std::string>> wanted_shortcut(AppHandle& app);

CommandResult<std::map<std::string, std::string>> get_settings(AppHandle& app);
// The stored value, or none when the key has no row.
CommandResult<std::optional<std::string>> get_setting(AppHandle& app, const std::string& key);
// Stores any key and any value; nothing else happens until a reader next looks.
CommandResult<Null> update_setting(AppHandle& app, const std::string& key, const std::string& value);
// Drops the global shortcut and registers it again from the stored settings.
CommandResult<Null> reload_global_shortcut(AppHandle& app);

}  // namespace parlowen::commands::settings

#pragma once

#include <map>
#include <optional>
#include <string>

#include "app_handle.h"
#include "commands/common.h"

namespace parlowen::commands::settings {

// The shortcut when no `global_shortcut_key` is stored.
inline constexpr const char* kDefaultShortcut = "CmdOrCtrl+Shift+R";

CommandResult<std::map<std::string, std::string>> get_settings(AppHandle& app);
// The stored value, or none when the key has no row.
CommandResult<std::optional<std::string>> get_setting(AppHandle& app, const std::string& key);
// Stores any key and any value; nothing else happens until a reader next looks.
CommandResult<Null> update_setting(AppHandle& app, const std::string& key, const std::string& value);
// Drops the global shortcut and registers it again from the stored settings.
CommandResult<Null> reload_global_shortcut(AppHandle& app);

}  // namespace parlowen::commands::settings

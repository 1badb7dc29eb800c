#pragma once

// The session commands of the windows: the list, rename, delete, and the session's audio file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "db/sessions.h"

namespace parlowen::commands::session {

// A session row as the windows see it.
using Session = db::sessions::Session;

nlohmann::ordered_json to_json(const Session& s);

CommandResult<std::vector<Session>> get_sessions(AppHandle& app);
// One session of the list, or none when it is gone: what a `session-changed` changed.
CommandResult<std::optional<Session>> get_session(AppHandle& app, std::int64_t id);
CommandResult<Null> rename_session(AppHandle& app, std::int64_t id, const std::string& title);
CommandResult<Null> delete_session(AppHandle& app, std::int64_t id);
// The full path of the session's audio file, or none when it has none or it is gone.
CommandResult<std::optional<std::string>> get_session_audio_path(AppHandle& app, std::int64_t session_id);
CommandResult<Null> delete_session_audio(AppHandle& app, std::int64_t session_id);

}  // namespace parlowen::commands::session

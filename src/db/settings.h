#pragma once

// The `settings` table: key and value texts, the defaults every database is seeded with, and
// the rules for reading a switch.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace parlowen::db::settings {

struct Default {
  const char* key;
  const char* value;
};

// The settings every database holds, in seeding order.
inline constexpr Default kDefaults[] = {
    {"transcription_model", "whisper-small-en"},
    {"summarization_model", "qwen3-4b-q4"},
    {"input_device", "default"},
    {"record_system_audio", "true"},
    {"keep_audio_files", "true"},
    {"global_shortcut_enabled", "true"},
    {"global_shortcut_key", "CmdOrCtrl+Shift+R"},
    {"auto_transcribe", "true"},
    {"auto_summary", "true"},
    {"auto_summary_template", "general"},
    {"api_enabled", "false"},
    {"api_port", "9876"},
    {"time_format", "24h"},
    {"setup_completed", "false"},
    {"show_recorder_on_start", "true"},
};

// The value stored under `key`, or none when it has no row.
Result<std::optional<std::string>> get(Connection& conn, std::string_view key);
Result<std::map<std::string, std::string>> get_all(Connection& conn);
// Inserts the pair or replaces the value of an existing key.
Result<void> set(Connection& conn, std::string_view key, std::string_view value);
// Inserts each default whose key has no row yet; values the user changed stay.
Result<void> seed_defaults(Connection& conn);

// A switch is on when its key is missing or holds exactly "true".
inline bool switch_on(const std::optional<std::string>& value) { return !value || *value == "true"; }
// For switches read at start-up (setup_completed, api_enabled): only the exact "true" is on.
inline bool exactly_true(const std::optional<std::string>& value) { return value && *value == "true"; }

}  // namespace parlowen::db::settings

#pragma once

// The `settings` table: key and value texts; every setting the program knows with its
// default and the rule its readers apply.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace parlowen::db::settings {

// How a setting's text is read: a switch on only for exactly "true" (a missing row is off),
// a switch on when its row is missing or holds exactly "true", or plain text.
enum class Rule { ExactlyTrue, MissingOrTrue, Text };

struct Setting {
  const char* key;
  const char* fallback;  // the seeded default
  Rule rule;
};

inline constexpr Setting kTranscriptionModel{"transcription_model", "whisper-small-en", Rule::Text};
inline constexpr Setting kSummarizationModel{"summarization_model", "qwen3-4b-q4", Rule::Text};
inline constexpr Setting kInputDevice{"input_device", "default", Rule::Text};
inline constexpr Setting kRecordSystemAudio{"record_system_audio", "true", Rule::MissingOrTrue};
inline constexpr Setting kKeepAudioFiles{"keep_audio_files", "true", Rule::MissingOrTrue};
inline constexpr Setting kGlobalShortcutEnabled{"global_shortcut_enabled", "true", Rule::MissingOrTrue};
inline constexpr Setting kGlobalShortcutKey{"global_shortcut_key", "CmdOrCtrl+Shift+R", Rule::Text};
inline constexpr Setting kAutoTranscribe{"auto_transcribe", "true", Rule::MissingOrTrue};
inline constexpr Setting kAutoSummary{"auto_summary", "true", Rule::MissingOrTrue};
inline constexpr Setting kAutoSummaryTemplate{"auto_summary_template", "general", Rule::Text};
inline constexpr Setting kApiEnabled{"api_enabled", "false", Rule::ExactlyTrue};
inline constexpr Setting kApiPort{"api_port", "9876", Rule::Text};
inline constexpr Setting kTimeFormat{"time_format", "24h", Rule::Text};
inline constexpr Setting kSetupCompleted{"setup_completed", "false", Rule::ExactlyTrue};
inline constexpr Setting kShowRecorderOnStart{"show_recorder_on_start", "true", Rule::MissingOrTrue};

// Every setting a database is seeded with, in seeding order.
inline constexpr const Setting* kAll[] = {
    &kTranscriptionModel, &kSummarizationModel,    &kInputDevice,         &kRecordSystemAudio,
    &kKeepAudioFiles,     &kGlobalShortcutEnabled, &kGlobalShortcutKey,   &kAutoTranscribe,
    &kAutoSummary,        &kAutoSummaryTemplate,   &kApiEnabled,          &kApiPort,
    &kTimeFormat,         &kSetupCompleted,        &kShowRecorderOnStart,
};

// The value stored under `key`, or none when it has no row.
Result<std::optional<std::string>> get(Connection& conn, std::string_view key);
Result<std::map<std::string, std::string>> get_all(Connection& conn);
// Inserts the pair or replaces the value of an existing key.
Result<void> set(Connection& conn, std::string_view key, std::string_view value);
// Inserts each default whose key has no row yet; values the user changed stay.
Result<void> seed_defaults(Connection& conn);

// A switch's state for its stored text (none: no row) by the setting's rule; a text
// setting is never on.
bool is_on(const Setting& setting, const std::optional<std::string>& value);
// The switch read by its rule; a failed read is the database error.
Result<bool> read_switch(Connection& conn, const Setting& setting);
// The stored text, or the setting's default when it has no row.
Result<std::string> read_text(Connection& conn, const Setting& setting);
// The same for readers to whom a failed read is a missing row.
bool read_switch_or_default(Connection& conn, const Setting& setting);
std::string read_text_or_default(Connection& conn, const Setting& setting);

}  // namespace parlowen::db::settings

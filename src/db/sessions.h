#pragma once

#include <cstdint>
#include <optional>

#include "db/sqlite.h"

namespace parlowen::db::sessions {

// The words stored in `sessions.status`.
namespace status {
inline constexpr const char* kRecording = "recording";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kTranscribing = "transcribing";
inline constexpr const char* kError = "error";
}  // namespace status

// The session's recorded length, or none while it is unknown. An unknown id is an error.
Result<std::optional<double>> get_duration_seconds(Connection& conn, std::int64_t session_id);

// Mean of transcription time over audio time across transcribed sessions, or none.
Result<std::optional<double>> avg_transcription_ratio(Connection& conn);

}  // namespace parlowen::db::sessions

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// ---- Recording sessions: the rows that the recording commands create and finish ----

// Inserts a session in status `recording`; answers its id.
Result<std::int64_t> insert_recording(Connection& conn, const std::string& title, const std::string& audio_file_path,
                                      const std::string& created_at);

// The newest session in status `recording` (largest id), or none.
Result<std::optional<std::int64_t>> newest_recording(Connection& conn);

// Whether any session names `audio_file_path`.
Result<bool> audio_file_in_use(Connection& conn, const std::string& audio_file_path);

// A session in status `recording` and the file name it stores.
struct RecordingRow {
  std::int64_t id = 0;
  std::optional<std::string> audio_file_path;
};
Result<std::vector<RecordingRow>> list_recording(Connection& conn);

// Sets a session that is still `recording` to `completed` with its duration, or to
// `error`; deletes it. Each answers the number of rows changed.
Result<std::int64_t> complete_recording(Connection& conn, std::int64_t id, double duration_seconds);
Result<std::int64_t> fail_recording(Connection& conn, std::int64_t id);
Result<std::int64_t> delete_recording(Connection& conn, std::int64_t id);

}  // namespace parlowen::db::sessions

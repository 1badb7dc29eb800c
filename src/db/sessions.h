#pragma once

// The `sessions` table: one row per recording, its status words, the list and edits of the
// windows, and the writes of recording, transcription and crash repair.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// ---- The session list and its edits; the writes of a transcription ----

// A session row as the windows see it.
struct Session {
  std::int64_t id = 0;
  std::string title;
  std::string status;
  std::optional<double> duration_seconds;
  std::optional<std::string> language;
  std::optional<std::string> audio_file_path;  // the WAV file's name only
  std::string created_at;

  bool operator==(const Session&) const = default;
};

// Every session, newest first by its stored `created_at` text.
Result<std::vector<Session>> get_all(Connection& conn);
// One session as the list holds it, or none when the id is unknown.
Result<std::optional<Session>> get(Connection& conn, std::int64_t id);
// The session's title; an unknown id is an error.
Result<std::string> get_title(Connection& conn, std::int64_t id);
// The session's language code, or none. An unknown id is an error.
Result<std::optional<std::string>> get_language(Connection& conn, std::int64_t id);
// Sets the title exactly as given and stamps `updated_at`; answers whether a row changed
// (an unknown id changes nothing).
Result<bool> rename(Connection& conn, std::int64_t id, std::string_view title);
// Deletes the session with its segments and summaries; its WAV file stays. Answers whether
// a row was deleted.
Result<bool> remove(Connection& conn, std::int64_t id);

// ---- Every column of a session, as the local API shows it ----

// A whole session row, in the columns' order.
struct Record {
  std::int64_t id = 0;
  std::string title;
  std::string status;
  std::optional<double> duration_seconds;
  std::optional<std::string> audio_file_path;
  std::optional<std::string> language;
  std::string created_at;
  std::string updated_at;
};

// Every readable session, newest first by its stored `created_at` text. A row with a
// column of another kind (a NULL `updated_at`, a text duration) is left out; a failure
// after the first step ends the list with the rows read so far.
Result<std::vector<Record>> list_records(Connection& conn);
// One session; no row, or an unreadable one, is an error.
Result<Record> get_record(Connection& conn, std::int64_t id);

// What a transcription asks of a session first.
struct StatusAndAudio {
  std::string status;
  std::optional<std::string> audio_file_path;
};
// The session's status and WAV file name; an unknown id is an error.
Result<StatusAndAudio> get_status(Connection& conn, std::int64_t id);
// Whether a session has this id.
Result<bool> exists(Connection& conn, std::int64_t id);

// The session's WAV file name, or none when it has none. An unknown id is an error.
Result<std::optional<std::string>> get_audio_file_path(Connection& conn, std::int64_t id);
// Forgets the file name once the user deleted the file.
Result<void> clear_audio_file_path(Connection& conn, std::int64_t id);

// Sets `status` (one of the words above) and stamps `updated_at`.
Result<void> set_status(Connection& conn, std::int64_t id, std::string_view status);
// Forgets the file name once the transcription cleaned the file up; `updated_at` stays.
Result<void> forget_cleaned_up_audio(Connection& conn, std::int64_t id);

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

// A session in status `transcribing` and how many segments it keeps.
struct TranscribingRow {
  std::int64_t id = 0;
  std::int64_t segments = 0;
};
Result<std::vector<TranscribingRow>> list_transcribing(Connection& conn);
// Ends an interrupted transcription with `status`, only while the row is still
// `transcribing`; answers the number of rows changed.
Result<std::int64_t> end_interrupted_transcription(Connection& conn, std::int64_t id, std::string_view status);

// Sets a session that is still `recording` to `completed` with its duration, or to
// `error`; deletes it. Each answers the number of rows changed.
Result<std::int64_t> complete_recording(Connection& conn, std::int64_t id, double duration_seconds);
Result<std::int64_t> fail_recording(Connection& conn, std::int64_t id);
Result<std::int64_t> delete_recording(Connection& conn, std::int64_t id);

}  // namespace parlowen::db::sessions

#pragma once

// The recording commands of the windows and the API: start, stop, cancel, pause, resume and
// status, the session rows they write, and the transcription and summary after a stop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "runtime.h"

namespace parlowen {
namespace db {
class Connection;
}
namespace state {
struct RecordingEnd;
}
}  // namespace parlowen

namespace parlowen::commands::recording {

struct RecordingStatus {
  bool is_recording = false;
  bool is_paused = false;
  double duration_seconds = 0;
  float audio_level = 0;
  std::optional<std::int64_t> session_id;

  bool operator==(const RecordingStatus&) const = default;
};

nlohmann::ordered_json to_json(const RecordingStatus& s);

// Why a recording command did not act: its text, and whether it was the recorder's phase
// that refused (the local API answers 409 for that and 500 for any other failure).
struct Refusal {
  std::string text;
  bool wrong_phase = false;
};
template <class T>
using Checked = std::expected<T, Refusal>;

// The commands' steps, each deciding on the recorder's phase under the same serialisation
// as its action, so that a request that loses a race is refused for the phase. A start, a
// stop or a cancel first writes the session ends that earlier failed writes still owe.
Checked<RecordingStatus> start(const AppHandlePtr& app);
// A stop or a cancel asks the recorder before it waits for anything else: no free thread of
// the runtime or its pool, no database. The tasks run it on a thread of their own; the `_now`
// forms on the calling thread, which they block for the recording thread (up to 5 s) and the
// database.
runtime::Task<Checked<RecordingStatus>> stop(AppHandlePtr app);
runtime::Task<Checked<RecordingStatus>> cancel(AppHandlePtr app);
Checked<RecordingStatus> stop_now(const AppHandlePtr& app);
Checked<RecordingStatus> cancel_now(const AppHandlePtr& app);
Checked<Null> pause(AppHandle& app);
Checked<Null> resume(AppHandle& app);

// The commands of the windows: the same steps, answering the text of a refusal.
CommandResult<RecordingStatus> start_recording(const AppHandlePtr& app);
// Both wait for the recording thread (up to 5 s) on a thread of their own.
runtime::Task<CommandResult<RecordingStatus>> stop_recording(AppHandlePtr app);
runtime::Task<CommandResult<RecordingStatus>> cancel_recording(AppHandlePtr app);
CommandResult<RecordingStatus> stop_recording_now(const AppHandlePtr& app);
CommandResult<RecordingStatus> cancel_recording_now(const AppHandlePtr& app);
CommandResult<Null> pause_recording(AppHandle& app);
CommandResult<Null> resume_recording(AppHandle& app);
CommandResult<RecordingStatus> get_recording_status(AppHandle& app);

// What ends the name of a cancelled recording's note, beside where its file was: the session
// is removed, not brought back, by a start that finds it.
inline constexpr std::string_view kCancelNoteSuffix = ".cancelled";

// Writes an end that a recording owes into its row on `conn` (the retry of what is owed holds
// its lock); a stop completed so goes on to the post-recording task, unless not `follow_on`
// (the exit's last attempt).
Expected<void> write_owed_end(const AppHandlePtr& app, db::Connection& conn, const state::RecordingEnd& end,
                              bool follow_on = true);

// Starts the post-recording task for a session that a stop has just completed: transcribe
// it, then, when the user wants it, write its first summary. Nobody waits for it.
void spawn_post_recording(const AppHandlePtr& app, std::int64_t session_id);

// The steps of the post-recording task; each logs why the task ends there.
namespace post_recording {

// The whole task.
runtime::Task<void> run(AppHandlePtr app, std::int64_t session_id);
// The slug of the template to summarise with; none when `auto_summary` is off or the
// database lock is poisoned.
std::optional<std::string> auto_summary_template(AppHandle& app);
// Whether the session may get its automatic summary: it has none yet and the lock is sound.
bool wants_summary(AppHandle& app, std::int64_t session_id);
// The id of the template with `slug`; none when there is none or the lock is poisoned.
std::optional<std::int64_t> template_id(AppHandle& app, const std::string& slug);

}  // namespace post_recording

// "Recording {}" in the 12-hour form for exactly "12h", the 24-hour form otherwise.
std::string session_title(std::chrono::system_clock::time_point start, const std::optional<std::string>& time_format);
// "recording_{}.wav" with the local start time.
std::string file_name(std::chrono::system_clock::time_point start);

// For the program's exit, on the calling thread (no thread of the runtime needs to be free):
// a running or paused recording is stopped and its session's end owed, for the exit's last
// attempt at what is owed to write as a stop does (duration, `completed`, session-changed; the
// tray text at once), but no post-recording task starts. An idle recorder is left alone;
// failures are logged.
void finish_on_exit(const AppHandlePtr& app);

}  // namespace parlowen::commands::recording

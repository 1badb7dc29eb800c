#include "commands/recording.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "commands/session.h"
#include "db/settings.h"
#include "events.h"
#include "json_util.h"
#include "runtime.h"
#include "state.h"
#include "timefmt.h"

namespace parlowen::commands::recording {

namespace {

using audio::recorder::RecorderPhase;
using Clock = std::chrono::system_clock;

constexpr RecordingStatus kIdle{};

// Starts run one at a time, so that two of them cannot both pass the idle check.
std::mutex g_start_mutex;

// A name in `dir` that no file has yet: the name itself, or with "-2", "-3", ... before ".wav".
std::string unused_name(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(dir / name, ec)) return name;
  const std::string stem = name.substr(0, name.size() - 4);
  for (int i = 2;; ++i) {
    std::string candidate = stem + "-" + std::to_string(i) + ".wav";
    if (!std::filesystem::exists(dir / candidate, ec)) return candidate;
  }
}

// Sends recording-status every 100 ms while the recorder is busy, then the idle value once.
runtime::Task<void> ticker(AppHandlePtr app, std::int64_t session_id) {
  for (;;) {
    co_await runtime::Runtime::sleep(std::chrono::milliseconds(100));
    std::optional<RecordingStatus> status;
    {
      auto rec = app->state().recorder.lock();
      if (rec) {
        const auto phase = (**rec).phase();
        if (phase != RecorderPhase::Idle) {
          status = RecordingStatus{true, phase == RecorderPhase::Paused, (**rec).duration_seconds(),
                                   (**rec).audio_level(), session_id};
        }
      }
    }
    if (!status) break;
    (void)app->emit(events::kRecordingStatus, to_json(*status));
  }
  (void)app->emit(events::kRecordingStatus, to_json(kIdle));
}

}  // namespace

nlohmann::ordered_json to_json(const RecordingStatus& s) {
  nlohmann::ordered_json j;
  j["is_recording"] = s.is_recording;
  j["is_paused"] = s.is_paused;
  j["duration_seconds"] = json_util::f64(s.duration_seconds);
  j["audio_level"] = json_util::f32(s.audio_level);
  j["session_id"] = json_util::optional(s.session_id);
  return j;
}

std::string session_title(Clock::time_point start, const std::optional<std::string>& time_format) {
  const bool twelve = time_format && *time_format == "12h";
  return "Recording " + timefmt::local_strftime(start, twelve ? "%b %d, %Y %I:%M %p" : "%d %b %Y %H:%M");
}

std::string file_name(Clock::time_point start) {
  return "recording_" + timefmt::local_strftime(start, "%Y-%m-%dT%H-%M-%S") + ".wav";
}

CommandResult<RecordingStatus> start_recording(const AppHandlePtr& app) {
  std::lock_guard<std::mutex> serial(g_start_mutex);
  auto& state = app->state();
  {
    auto rec = state.recorder.lock();
    if (!rec) return reject(rec.error());
    if ((**rec).phase() != RecorderPhase::Idle) return reject("Already recording");
  }

  std::string device_id;
  bool system_audio = true;
  bool show_overlay = true;
  std::filesystem::path dir;
  {
    auto db = state.db.lock();
    if (!db) return reject(db.error());
    auto device = db::settings::get(**db, "input_device");
    if (!device) return reject(device.error());
    auto sys = db::settings::get(**db, "record_system_audio");
    if (!sys) return reject(sys.error());
    auto overlay = db::settings::get(**db, "show_recorder_on_start");
    if (!overlay) return reject(overlay.error());
    auto recordings = session::recordings_dir(*app);
    if (!recordings) return reject(recordings.error());
    device_id = device->value_or("default");
    system_audio = db::settings::switch_on(*sys);
    show_overlay = db::settings::switch_on(*overlay);
    dir = std::move(*recordings);
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return reject(ec.message());
  const std::string name = unused_name(dir, file_name(Clock::now()));
  const auto path = dir / name;

  std::int64_t session_id = 0;
  {
    auto db = state.db.lock();
    if (!db) return reject(db.error());
    const auto start = Clock::now();
    auto time_format = db::settings::get(**db, "time_format");
    const auto title = session_title(start, time_format ? *time_format : std::nullopt);
    auto r = (**db).execute("INSERT INTO sessions (title, audio_file_path, status, created_at) VALUES (?1, ?2, 'recording', ?3)",
                            title, name, timefmt::local_rfc3339(start));
    if (!r) return reject_sql(r.error());
    session_id = (**db).last_insert_rowid();
  }

  Result<void> started = [&]() -> Result<void> {
    auto rec = state.recorder.lock();
    if (!rec) return error::fail(rec.error());
    return (**rec).start(path.string(), device_id, system_audio);
  }();
  if (!started) {
    // A recording that never ran leaves no session behind.
    if (auto db = state.db.lock()) (void)(**db).execute("DELETE FROM sessions WHERE id = ?1", session_id);
    return reject(started.error());
  }

  app->runtime().spawn(ticker(app, session_id));

  if (show_overlay && app->has_window("overlay")) {
    auto visible = app->is_window_visible("overlay");
    if (visible && !*visible) {
      (void)app->show_window("overlay");
      (void)app->focus_window("overlay");
    }
  }
  (void)app->set_tray_recording_text("Stop Recording");
  return RecordingStatus{true, false, 0, 0, session_id};
}

CommandResult<RecordingStatus> stop_recording(const AppHandlePtr& app) {
  auto& state = app->state();
  double duration = 0;
  {
    auto rec = state.recorder.lock();
    if (!rec) return reject(rec.error());
    auto stopped = (**rec).stop();
    if (!stopped) return reject(stopped.error());
    // Read after the stop: the last cycle is written as the recording ends.
    duration = (**rec).duration_seconds();
  }
  {
    auto db = state.db.lock();
    if (!db) return reject(db.error());
    auto found = (**db).query("SELECT id FROM sessions WHERE status = 'recording' ORDER BY id DESC LIMIT 1");
    std::optional<std::int64_t> id;
    if (found) {
      auto row = found->one([](db::Row& r) { return r.int64(0); });
      if (row) id = *row;
    }
    if (id) {
      auto r = (**db).execute(
          "UPDATE sessions SET status = 'completed', duration_seconds = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
          duration, *id);
      if (!r) return reject_sql(r.error());
      (void)app->emit(events::kSessionChanged, *id);
    }
  }
  (void)app->set_tray_recording_text("Start Recording");
  return RecordingStatus{false, false, duration, 0, std::nullopt};
}

CommandResult<RecordingStatus> cancel_recording(const AppHandlePtr& app) {
  auto& state = app->state();
  std::string path;
  {
    auto rec = state.recorder.lock();
    if (!rec) return reject(rec.error());
    auto stopped = (**rec).stop();
    if (!stopped) return reject(stopped.error());
    path = std::move(*stopped);
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  {
    auto db = state.db.lock();
    if (!db) return reject(db.error());
    auto r = (**db).execute(
        "DELETE FROM sessions WHERE id = (SELECT id FROM sessions WHERE status = 'recording' ORDER BY id DESC LIMIT 1)");
    if (!r) return reject_sql(r.error());
  }
  (void)app->set_tray_recording_text("Start Recording");
  return kIdle;
}

CommandResult<Null> pause_recording(AppHandle& app) {
  auto rec = app.state().recorder.lock();
  if (!rec) return reject(rec.error());
  if (auto r = (**rec).pause(); !r) return reject(r.error());
  return Null{};
}

CommandResult<Null> resume_recording(AppHandle& app) {
  auto rec = app.state().recorder.lock();
  if (!rec) return reject(rec.error());
  if (auto r = (**rec).resume(); !r) return reject(r.error());
  return Null{};
}

CommandResult<RecordingStatus> get_recording_status(AppHandle& app) {
  auto rec = app.state().recorder.lock();
  if (!rec) return reject(rec.error());
  const auto phase = (**rec).phase();
  return RecordingStatus{phase != RecorderPhase::Idle, phase == RecorderPhase::Paused, (**rec).duration_seconds(),
                         (**rec).audio_level(), std::nullopt};
}

}  // namespace parlowen::commands::recording

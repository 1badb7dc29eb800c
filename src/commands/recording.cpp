#include "commands/recording.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "commands/summary.h"
#include "commands/transcription.h"
#include "db/sessions.h"
#include "db/settings.h"
#include "db/summaries.h"
#include "db/templates.h"
#include "events.h"
#include "json_util.h"
#include "logging.h"
#include "paths.h"
#include "runtime.h"
#include "state.h"
#include "timefmt.h"

namespace parlowen::commands::recording {

namespace {

using audio::recorder::OwedEnd;
using audio::recorder::RecorderPhase;
using Clock = std::chrono::system_clock;

constexpr const char* kTarget = "parlowen_lib::commands::recording";
constexpr const char* kNotRecording = "Not recording";
constexpr RecordingStatus kIdle{};

std::unexpected<Refusal> failed(std::string text) { return std::unexpected(Refusal{std::move(text), false}); }
std::unexpected<Refusal> wrong_phase(std::string text) { return std::unexpected(Refusal{std::move(text), true}); }

template <class T>
CommandResult<T> text_only(Checked<T> r) {
  if (!r) return reject(std::move(r.error().text));
  return std::move(*r);
}

// A start, and the part of a stop or a cancel that settles what is owed and picks its
// recording and row, run one at a time: two starts cannot both pass the idle check, no start
// slips in between a stop and the row it acts on, and of a stop and a cancel the first
// decides. Held for short spans only; the stop's wait runs without it.
std::mutex g_control;

// A name in `dir` that neither a file nor a session has yet: the name itself, or with "-2",
// "-3", ... before ".wav".
Result<std::string> unused_name(db::Connection& conn, const std::filesystem::path& dir, const std::string& name) {
  const std::string stem = name.substr(0, name.size() - 4);
  for (int i = 1;; ++i) {
    std::string candidate = i == 1 ? name : stem + "-" + std::to_string(i) + ".wav";
    std::error_code ec;
    if (std::filesystem::exists(dir / candidate, ec)) continue;
    PW_TRY(in_use, db::sessions::audio_file_in_use(conn, candidate));
    if (!*in_use) return candidate;
  }
}

// Writes how a recording ended into its session row: `completed` with its duration, `error`
// for one that never made its file (session-changed for either), or no row for a cancel. A
// write that fails is owed: kept with the recorder for the next start, stop or cancel.
// Answers whether a row changed.
CommandResult<bool> write_end(AppHandle& app, const OwedEnd& end) {
  std::string failure;
  {
    auto db = app.state().db.lock();
    if (!db) {
      failure = db.error().display();
    } else {
      auto changed = [&] {
        switch (end.how) {
          case OwedEnd::How::Stopped:
          case OwedEnd::How::FailedWithFile:
            return db::sessions::complete_recording(**db, end.session_id, end.duration_seconds);
          case OwedEnd::How::FailedWithoutFile:
            return db::sessions::fail_recording(**db, end.session_id);
          case OwedEnd::How::Cancelled:
            break;
        }
        return db::sessions::delete_recording(**db, end.session_id);
      }();
      if (changed) {
        if (*changed > 0 && end.how != OwedEnd::How::Cancelled) (void)app.emit(events::kSessionChanged, end.session_id);
        return *changed > 0;
      }
      failure = engine_text(changed.error());
    }
  }
  if (auto rec = app.state().recorder.lock()) (*rec)->owe(end);
  return reject(std::move(failure));
}

// `auto_transcribe`: whether a stopped recording goes on to the post-recording task.
CommandResult<bool> wants_transcription(AppHandle& app) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<bool> {
    auto on = db::settings::read_switch(conn, db::settings::kAutoTranscribe);
    if (!on) return reject(on.error());
    return *on;
  });
}

// Makes the session writes that earlier ends still owe, oldest first; a stop completed so
// goes on as the stop would have (post-recording task, tray text). The first write that
// fails again ends it, and the rest stay owed. Answers the duration of the last stop completed.
CommandResult<std::optional<double>> settle_owed(const AppHandlePtr& app) {
  std::vector<OwedEnd> owed;
  {
    auto rec = app->state().recorder.lock();
    if (!rec) return reject(rec.error());
    owed = (*rec)->take_owed();
  }
  std::optional<double> stopped;
  for (auto it = owed.begin(); it != owed.end(); ++it) {
    auto changed = write_end(*app, *it);
    if (!changed) {
      if (auto rec = app->state().recorder.lock())
        for (auto rest = std::next(it); rest != owed.end(); ++rest) (*rec)->owe(*rest);
      return reject(changed.error());
    }
    if (it->how != OwedEnd::How::Stopped) continue;
    stopped = it->duration_seconds;
    if (*changed && wants_transcription(*app).value_or(false)) spawn_post_recording(app, it->session_id);
  }
  if (stopped) (void)app->set_tray_recording_text("Start Recording");
  return stopped;
}

// Finishes the session of a recording whose thread failed on its own, as a stop would; a
// recording that never created its file has no audio and its session becomes `error`.
void finish_failed(AppHandle& app, const audio::recorder::Failure& failure) {
  std::optional<std::int64_t> id;
  {
    auto db = app.state().db.lock();
    auto found = db ? db::sessions::newest_recording(**db) : Result<std::optional<std::int64_t>>(error::fail(db.error()));
    if (!found) {
      log::error(kTarget, "Failed to finish the session of a failed recording: {}", found.error().display());
      return;
    }
    id = *found;
  }
  if (id) {
    const auto how = failure.file_created ? OwedEnd::How::FailedWithFile : OwedEnd::How::FailedWithoutFile;
    auto changed = write_end(app, OwedEnd{*id, how, failure.duration_seconds});
    if (!changed) {
      log::error(kTarget, "Failed to finish the session of a failed recording: {}", changed.error());
      return;
    }
  }
  (void)app.set_tray_recording_text("Start Recording");
}

// Sends recording-status every 100 ms while the recording it was started for runs, then the
// idle value once.
runtime::Task<void> ticker(AppHandlePtr app, std::int64_t session_id, std::uint64_t generation) {
  for (;;) {
    auto pause = runtime::Runtime::sleep(std::chrono::milliseconds(100));
    co_await std::move(pause);
    {
      auto rec = app->state().recorder.lock();
      if (!rec || (*rec)->generation() != generation) break;
      const auto phase = (*rec)->phase();
      if (phase == RecorderPhase::Idle) break;
      const RecordingStatus status{true, phase == RecorderPhase::Paused, (*rec)->duration_seconds(),
                                   (*rec)->audio_level(), session_id};
      // Sent under the lock: a pause or a stop answers after it, so no page sees this reading
      // after the answer that replaced it.
      (void)app->emit(events::kRecordingStatus, to_json(status));
    }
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

Checked<RecordingStatus> start(const AppHandlePtr& app) {
  std::lock_guard<std::mutex> serial(g_control);
  auto& state = app->state();
  {
    auto rec = state.recorder.lock();
    if (!rec) return failed(rec.error().display());
    if ((*rec)->phase() != RecorderPhase::Idle) return wrong_phase("Already recording");
  }
  if (auto owed = settle_owed(app); !owed) return failed(owed.error());

  std::string device_id;
  bool system_audio = true;
  bool show_overlay = true;
  std::filesystem::path dir;
  {
    auto db = state.db.lock();
    if (!db) return failed(db.error().display());
    auto device = db::settings::read_text(**db, db::settings::kInputDevice);
    if (!device) return failed(device.error().display());
    auto sys = db::settings::read_switch(**db, db::settings::kRecordSystemAudio);
    if (!sys) return failed(sys.error().display());
    auto overlay = db::settings::read_switch(**db, db::settings::kShowRecorderOnStart);
    if (!overlay) return failed(overlay.error().display());
    auto recordings = app->recordings_dir();
    if (!recordings) return failed(recordings.error().display());
    device_id = std::move(*device);
    system_audio = *sys;
    show_overlay = *overlay;
    dir = std::move(*recordings);
  }

  if (auto ec = paths::create_private_dirs(dir)) return failed(ec.message());
  const std::string wanted = file_name(Clock::now());

  std::int64_t session_id = 0;
  std::string name;
  {
    auto db = state.db.lock();
    if (!db) return failed(db.error().display());
    auto free_name = unused_name(**db, dir, wanted);
    if (!free_name) return failed(engine_text(free_name.error()));
    name = std::move(*free_name);
    const auto began = Clock::now();
    auto time_format = db::settings::get(**db, db::settings::kTimeFormat.key);
    const auto title = session_title(began, time_format ? *time_format : std::nullopt);
    auto id = db::sessions::insert_recording(**db, title, name, timefmt::local_rfc3339(began));
    if (!id) return failed(engine_text(id.error()));
    session_id = *id;
  }
  const auto path = dir / name;

  std::uint64_t generation = 0;
  Result<void> started = [&]() -> Result<void> {
    // Opened before the recorder is held: the status and a pause need not wait for the sound server.
    PW_TRY(sources, audio::recorder::Sources::open(device_id, system_audio));
    auto rec = state.recorder.lock();
    if (!rec) return error::fail(rec.error());
    std::weak_ptr<AppHandle> weak = app;
    PW_TRY(ok, (*rec)->start(path.string(), std::move(*sources), app->runtime().threads(),
                             [weak](const audio::recorder::Failure& f) {
                               if (auto a = weak.lock()) finish_failed(*a, f);
                             }));
    generation = (*rec)->generation();
    return {};
  }();
  if (!started) {
    // A recording that never ran leaves no session behind.
    if (auto db = state.db.lock()) (void)db::sessions::delete_recording(**db, session_id);
    return failed(started.error().display());
  }

  app->runtime().spawn(ticker(app, session_id, generation));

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

CommandResult<RecordingStatus> start_recording(const AppHandlePtr& app) { return text_only(start(app)); }

namespace {

// A stop or cancel under way: the recording asked to stop and the row it acts on, the newest
// `recording` row at that moment. With nothing to stop, the duration of an earlier stop whose
// owed completion has just been written, if any.
struct Ending {
  std::optional<audio::recorder::Stopping> stopping;
  std::optional<std::int64_t> session_id;
  std::optional<double> owed_stop;
  std::optional<audio::recorder::Stopping::Stopped> stopped;  // once the stop has been waited for
};

Checked<Ending> begin_ending(const AppHandlePtr& app, bool discard) {
  std::lock_guard<std::mutex> serial(g_control);
  auto& state = app->state();
  auto owed = settle_owed(app);
  if (!owed) return failed(owed.error());
  Ending ending;
  {
    auto rec = state.recorder.lock();
    if (!rec) return failed(rec.error().display());
    auto requested = (*rec)->request_stop(discard);
    if (!requested) {
      if (*owed) return Ending{std::nullopt, std::nullopt, *owed, std::nullopt};
      return wrong_phase(requested.error().display());
    }
    ending.stopping.emplace(std::move(*requested));
  }
  auto db = state.db.lock();
  if (!db) return failed(db.error().display());
  auto id = db::sessions::newest_recording(**db);
  ending.session_id = id ? *id : std::nullopt;
  return ending;
}

// A stop's or a cancel's first step and its wait for the recording thread, on a thread of
// the blocking pool: the first step waits for a start in progress, which may wait seconds for
// the sound server.
runtime::Task<Checked<Ending>> end_recording(const AppHandlePtr& app, bool discard) {
  auto work = [&app, discard] {
    auto ending = begin_ending(app, discard);
    if (ending && ending->stopping) ending->stopped = ending->stopping->wait();
    return ending;
  };
  auto pending = app->runtime().spawn_blocking(std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace

runtime::Task<Checked<RecordingStatus>> stop(AppHandlePtr app) {
  auto pending = end_recording(app, false);
  auto ending = co_await std::move(pending);
  if (!ending) co_return std::unexpected(std::move(ending).error());
  // Nothing was recording, but this stop has just completed the one an earlier stop owed.
  if (!ending->stopping) co_return RecordingStatus{false, false, *ending->owed_stop, 0, std::nullopt};
  // Read at the end: the last cycle is written as the recording ends.
  const double duration = ending->stopped->duration_seconds;
  bool finished = false;
  if (ending->session_id) {
    auto changed = write_end(*app, OwedEnd{*ending->session_id, OwedEnd::How::Stopped, duration});
    if (!changed) co_return failed(changed.error());
    finished = *changed;
  }
  auto transcribe = wants_transcription(*app);
  if (!transcribe) co_return failed(transcribe.error());
  if (finished && *transcribe) spawn_post_recording(app, *ending->session_id);
  (void)app->set_tray_recording_text("Start Recording");
  co_return RecordingStatus{false, false, duration, 0, std::nullopt};
}

runtime::Task<Checked<RecordingStatus>> cancel(AppHandlePtr app) {
  // The recording thread deletes the file once it has closed it, also after a timeout.
  auto pending = end_recording(app, true);
  auto ending = co_await std::move(pending);
  if (!ending) co_return std::unexpected(std::move(ending).error());
  if (!ending->stopping) co_return wrong_phase(kNotRecording);
  if (ending->session_id) {
    auto changed = write_end(*app, OwedEnd{*ending->session_id, OwedEnd::How::Cancelled, 0});
    if (!changed) co_return failed(changed.error());
  }
  (void)app->set_tray_recording_text("Start Recording");
  co_return kIdle;
}

runtime::Task<CommandResult<RecordingStatus>> stop_recording(AppHandlePtr app) {
  auto pending = stop(std::move(app));
  auto stopped = co_await std::move(pending);
  co_return text_only(std::move(stopped));
}

runtime::Task<CommandResult<RecordingStatus>> cancel_recording(AppHandlePtr app) {
  auto pending = cancel(std::move(app));
  auto cancelled = co_await std::move(pending);
  co_return text_only(std::move(cancelled));
}

void spawn_post_recording(const AppHandlePtr& app, std::int64_t session_id) {
  app->runtime().spawn(post_recording::run(app, session_id));
}

namespace post_recording {

std::optional<std::string> auto_summary_template(AppHandle& app) {
  auto db = app.state().db.lock();
  if (!db) {
    log::error(kTarget, "Failed to lock db for auto-summary: {}", db.error().display());
    return std::nullopt;
  }
  // Unreadable counts as missing: on, and the General template.
  if (!db::settings::read_switch_or_default(**db, db::settings::kAutoSummary)) return std::nullopt;
  return db::settings::read_text_or_default(**db, db::settings::kAutoSummaryTemplate);
}

bool wants_summary(AppHandle& app, std::int64_t session_id) {
  auto db = app.state().db.lock();
  if (!db) {
    log::error(kTarget, "Failed to lock db for has_summaries check: {}", db.error().display());
    return false;
  }
  auto has = db::summaries::has_summaries(**db, session_id);
  if (has && *has) {
    log::info(kTarget, "Session {} already has summaries, skipping auto-summary", session_id);
    return false;
  }
  return true;
}

std::optional<std::int64_t> template_id(AppHandle& app, const std::string& slug) {
  auto db = app.state().db.lock();
  if (!db) {
    log::error(kTarget, "Failed to lock db for template lookup: {}", db.error().display());
    return std::nullopt;
  }
  auto id = db::templates::id_by_slug(**db, slug);
  if (!id) {
    log::warn(kTarget, "Auto-summary template '{}' not found, skipping", slug);
    return std::nullopt;
  }
  return *id;
}

runtime::Task<void> run(AppHandlePtr app, std::int64_t session_id) {
  log::info(kTarget, "Auto-transcribing session {}", session_id);
  auto transcribing = transcription::transcribe_session(app, session_id);
  auto transcribed = co_await std::move(transcribing);
  if (!transcribed) {
    log::error(kTarget, "Auto-transcription failed for session {}: {}", session_id, transcribed.error());
    nlohmann::ordered_json payload;
    payload["error"] = transcribed.error();
    payload["session_id"] = session_id;
    (void)app->emit(events::kTranscriptionError, payload);
    co_return;
  }
  log::info(kTarget, "Auto-transcription complete for session {}", session_id);
  (void)app->emit(events::kTranscriptionComplete, session_id);

  const auto slug = auto_summary_template(*app);
  if (!slug || !wants_summary(*app, session_id)) co_return;
  const auto id = template_id(*app, *slug);
  if (!id) co_return;

  log::info(kTarget, "Auto-summarizing session {} with template '{}'", session_id, *slug);
  auto summarizing = summary::generate_summary_inner(app, session_id, *id);
  auto summarized = co_await std::move(summarizing);
  if (!summarized) {
    log::error(kTarget, "Auto-summary failed for session {}: {}", session_id, summarized.error());
  } else {
    log::info(kTarget, "Auto-summary complete for session {}", session_id);
  }
}

}  // namespace post_recording

Checked<Null> pause(AppHandle& app) {
  auto rec = app.state().recorder.lock();
  if (!rec) return failed(rec.error().display());
  if (auto r = (*rec)->pause(); !r) return wrong_phase(r.error().display());
  return Null{};
}

Checked<Null> resume(AppHandle& app) {
  auto rec = app.state().recorder.lock();
  if (!rec) return failed(rec.error().display());
  if (auto r = (*rec)->resume(); !r) return wrong_phase(r.error().display());
  return Null{};
}

CommandResult<Null> pause_recording(AppHandle& app) { return text_only(pause(app)); }
CommandResult<Null> resume_recording(AppHandle& app) { return text_only(resume(app)); }

CommandResult<RecordingStatus> get_recording_status(AppHandle& app) {
  auto rec = app.state().recorder.lock();
  if (!rec) return reject(rec.error());
  const auto phase = (*rec)->phase();
  return RecordingStatus{phase != RecorderPhase::Idle, phase == RecorderPhase::Paused, (*rec)->duration_seconds(),
                         (*rec)->audio_level(), std::nullopt};
}

runtime::Task<void> finish_on_exit(AppHandlePtr app) {
  if (auto status = get_recording_status(*app); !status || !status->is_recording) co_return;
  auto pending = end_recording(app, false);
  auto ending = co_await std::move(pending);
  if (!ending || !ending->stopping) {
    log::error(kTarget, "Failed to finish the recording at exit: {}", ending ? kNotRecording : ending.error().text);
    co_return;
  }
  if (ending->session_id) {
    auto changed =
        write_end(*app, OwedEnd{*ending->session_id, OwedEnd::How::Stopped, ending->stopped->duration_seconds});
    if (!changed) log::error(kTarget, "Failed to finish the recording at exit: {}", changed.error());
  }
  (void)app->set_tray_recording_text("Start Recording");
}

}  // namespace parlowen::commands::recording

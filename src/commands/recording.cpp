#include "commands/recording.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "commands/owed.h"
#include "commands/summary.h"
#include "commands/transcription.h"
#include "db/connection.h"
#include "db/sessions.h"
#include "db/settings.h"
#include "db/summaries.h"
#include "db/templates.h"
#include "events.h"
#include "files.h"
#include "logging.h"
#include "paths.h"
#include "record.h"
#include "runtime.h"
#include "state.h"
#include "timefmt.h"

namespace parlowen::commands::recording {

namespace {

using OwedEnd = state::RecordingEnd;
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
// for one that never made its file (session-changed for either), or no row for a cancel.
// Answers whether a row changed, or the database's failure.
CommandResult<bool> write_end(AppHandle& app, db::Connection& conn, const OwedEnd& end) {
  auto changed = [&] {
    switch (end.how) {
      case OwedEnd::How::Stopped:
      case OwedEnd::How::FailedWithFile:
        return db::sessions::complete_recording(conn, end.session_id, end.duration_seconds);
      case OwedEnd::How::FailedWithoutFile:
        return db::sessions::fail_recording(conn, end.session_id);
      case OwedEnd::How::Cancelled:
        break;
    }
    return db::sessions::delete_recording(conn, end.session_id);
  }();
  if (!changed) return reject(engine_text(changed.error()));
  if (end.how == OwedEnd::How::Cancelled) {
    std::error_code ignored;
    if (!end.cancel_note.empty()) std::filesystem::remove(end.cancel_note, ignored);
  } else if (*changed > 0) {
    (void)app.emit(events::kSessionChanged, end.session_id);
  }
  return *changed > 0;
}

// What a stop or a cancel answers when the recording has ended but its row could not be
// written: the write is owed, and made as soon as the database takes it.
std::string owed_text(const OwedEnd& end, const std::string& failure) {
  if (end.how == OwedEnd::How::Cancelled)
    return fmt::format(
        "Recording cancelled, but its session could not be removed yet ({}); it will be removed "
        "as soon as the database allows",
        failure);
  return fmt::format(
      "Recording stopped, but its session could not be saved yet ({}); it will be completed as "
      "soon as the database allows",
      failure);
}

// Writes the end of a recording that has just ended; a failed write is logged and owed.
CommandResult<bool> finish_end(const AppHandlePtr& app, const OwedEnd& end) {
  auto changed = [&]() -> CommandResult<bool> {
    auto db = app->state().db.lock();
    if (!db) return reject(db.error());
    return write_end(*app, **db, end);
  }();
  if (changed) return changed;
  log::warn(kTarget, "The session {} of an ended recording could not be written ({}); retrying every second",
            end.session_id, changed.error());
  owed::owe(app, end);
  return reject(owed_text(end, changed.error()));
}

// `auto_transcribe`: whether a stopped recording goes on to the post-recording task.
CommandResult<bool> wants_transcription(db::Connection& conn) {
  auto on = db::settings::read_switch(conn, db::settings::kAutoTranscribe);
  if (!on) return reject(on.error());
  return *on;
}

CommandResult<bool> wants_transcription(AppHandle& app) {
  return with_db(app, [&](db::Connection& conn) { return wants_transcription(conn); });
}

// Next to a recording's file: the note that its recording was cancelled, made before the file
// is deleted and removed with the row. A start after a kill finds it and removes the session
// rather than bring it back, as long as the row is still `recording`.
std::filesystem::path cancel_note_of(const std::string& wav_path) { return wav_path + std::string(kCancelNoteSuffix); }

// Finishes the session of a recording whose thread ended on its own, as a stop would: at its
// file's limit it is completed and goes on to the post-recording task; after a failure it is
// completed with what its file holds, or `error` when it never made its file.
void finish_alone(const AppHandlePtr& app, const audio::recorder::EndedAlone& ended) {
  {
    // After the start that began this recording has set its own text, which a recording
    // failing at once would otherwise come before. No start can begin the next one yet: the
    // recorder is not idle before this returns.
    std::lock_guard<std::mutex> serial(app->state().recording_control);
    (void)app->set_tray_recording_text("Start Recording");
  }
  std::optional<std::int64_t> id;
  {
    auto db = app->state().db.lock();
    auto found =
        db ? db::sessions::newest_recording(**db) : Result<std::optional<std::int64_t>>(error::fail(db.error()));
    if (!found) {
      log::error(kTarget, "Failed to finish the session of an ended recording: {}", found.error().display());
      return;
    }
    id = *found;
  }
  if (!id) return;
  const auto how = ended.at_limit       ? OwedEnd::How::Stopped
                   : ended.file_created ? OwedEnd::How::FailedWithFile
                                        : OwedEnd::How::FailedWithoutFile;
  auto changed = finish_end(app, OwedEnd{*id, how, ended.duration_seconds, {}});
  if (changed && *changed && how == OwedEnd::How::Stopped && wants_transcription(*app).value_or(false))
    spawn_post_recording(app, *id);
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
  using record::field;
  return record::write(
      s, field("is_recording", &RecordingStatus::is_recording), field("is_paused", &RecordingStatus::is_paused),
      field("duration_seconds", &RecordingStatus::duration_seconds),
      field("audio_level", &RecordingStatus::audio_level), field("session_id", &RecordingStatus::session_id));
}

std::string session_title(Clock::time_point start, const std::optional<std::string>& time_format) {
  const bool twelve = time_format && *time_format == "12h";
  return "Recording " + timefmt::local_strftime(start, twelve ? "%b %d, %Y %I:%M %p" : "%d %b %Y %H:%M");
}

std::string file_name(Clock::time_point start) {
  return "recording_" + timefmt::local_strftime(start, "%Y-%m-%dT%H-%M-%S") + ".wav";
}

Checked<RecordingStatus> start(const AppHandlePtr& app) {
  auto& state = app->state();
  std::lock_guard<std::mutex> serial(state.recording_control);
  {
    auto rec = state.recorder.lock();
    if (!rec) return failed(rec.error().display());
    if ((*rec)->phase() != RecorderPhase::Idle) return wrong_phase("Already recording");
  }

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
                             [weak](const audio::recorder::EndedAlone& e) {
                               if (auto a = weak.lock()) finish_alone(a, e);
                             }));
    generation = (*rec)->generation();
    return {};
  }();
  if (!started) {
    // A recording that never ran leaves no session behind.
    if (auto db = state.db.lock()) (void)db::sessions::delete_recording(**db, session_id);
    return failed(started.error().display());
  }

  app->runtime().run_detached(ticker(app, session_id, generation));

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

// A stop or cancel under way: the recording asked to stop, the row it acts on (the newest
// `recording` row at that moment) and, for a cancel, its note on the disk.
struct Ending {
  std::optional<audio::recorder::Stopping> stopping;
  std::optional<std::int64_t> session_id;
  std::optional<std::string> lookup_failure;  // the row could not be looked for
  std::filesystem::path cancel_note;
  std::optional<audio::recorder::Stopping::Stopped> stopped;  // once the stop has been waited for
};

// Asks the recording to stop before anything waits on the database, then picks the row this
// one acts on.
//
// A cancel notes itself on the disk first, before its file can go, and only while the
// recorder still takes a stop: every stop and cancel asks under `recording_control`, so a
// cancel that loses to a stop writes no note, and no note ever lies beside a recording that a
// stop finished, whatever moment a crash picks. (A note written after the discard was taken
// would leave a moment in which a crash brings the cancelled recording back.)
Checked<Ending> begin_ending(const AppHandlePtr& app, bool discard) {
  auto& state = app->state();
  std::lock_guard<std::mutex> serial(state.recording_control);
  Ending ending;
  if (discard) {
    std::optional<std::string> wav;
    {
      auto rec = state.recorder.lock();
      if (!rec) return failed(rec.error().display());
      if ((*rec)->accepts_stop()) wav = (*rec)->wav_path();
    }
    if (!wav) return wrong_phase(kNotRecording);
    ending.cancel_note = cancel_note_of(*wav);
    if (auto ec = files::create_flushed(ending.cancel_note, 0600))
      log::warn(kTarget, "Failed to note the cancel of {} on the disk: {}", error::quoted(*wav), ec.message());
  }
  {
    auto rec = state.recorder.lock();
    if (!rec) return failed(rec.error().display());
    if (auto requested = (*rec)->request_stop(discard)) ending.stopping.emplace(std::move(*requested));
  }
  if (!ending.stopping) {
    // The recording ended on its own meanwhile: nothing is discarded.
    std::error_code ignored;
    if (!ending.cancel_note.empty()) std::filesystem::remove(ending.cancel_note, ignored);
    return wrong_phase(kNotRecording);
  }
  auto db = state.db.lock();
  auto id = db ? db::sessions::newest_recording(**db) : Result<std::optional<std::int64_t>>(error::fail(db.error()));
  if (id) {
    ending.session_id = *id;
  } else {
    ending.lookup_failure = engine_text(id.error());
    log::error(kTarget, "Failed to find the session of the {} recording: {}", discard ? "cancelled" : "stopped",
               *ending.lookup_failure);
  }
  return ending;
}

// A stop or a cancel, on the calling thread: its first step waits for a start in progress,
// which may wait seconds for the sound server, then for the recording thread and the
// database. `finish` makes the rest once the recording has ended.
template <class Finish>
Checked<RecordingStatus> end_recording(const AppHandlePtr& app, bool discard, Finish finish) {
  auto ending = begin_ending(app, discard);
  if (!ending) return std::unexpected(std::move(ending).error());
  ending->stopped = ending->stopping->wait();
  // The capture has ended, whatever the database does next.
  (void)app->set_tray_recording_text("Start Recording");
  return finish(*ending);
}

// The answer of a stop or a cancel whose row could not be looked for: the recording has
// ended, its row waits for the next start.
std::unexpected<Refusal> unknown_row(const Ending& ending) {
  return failed(
      fmt::format("The recording has ended, but its session could not be found ({})", *ending.lookup_failure));
}

// `fn(app)` on a thread of its own: it waits for no thread of the runtime's pool.
template <class Fn>
runtime::Task<Checked<RecordingStatus>> on_own_thread(AppHandlePtr app, Fn fn) {
  auto pending = runtime::run_on_thread([app = std::move(app), fn](std::stop_token) { return fn(app); });
  co_return co_await std::move(pending);
}

}  // namespace

Checked<RecordingStatus> stop_now(const AppHandlePtr& app) {
  return end_recording(app, false, [&app](const Ending& ending) -> Checked<RecordingStatus> {
    // The file is kept; the next start completes a row left `recording`.
    if (ending.lookup_failure) return unknown_row(ending);
    // Read at the end: the last cycle is written as the recording ends.
    const double duration = ending.stopped->duration_seconds;
    bool finished = false;
    if (ending.session_id) {
      auto changed = finish_end(app, OwedEnd{*ending.session_id, OwedEnd::How::Stopped, duration, {}});
      if (!changed) return failed(changed.error());
      finished = *changed;
    }
    auto transcribe = wants_transcription(*app);
    if (!transcribe) return failed(transcribe.error());
    if (finished && *transcribe) spawn_post_recording(app, *ending.session_id);
    return RecordingStatus{false, false, duration, 0, std::nullopt};
  });
}

Checked<RecordingStatus> cancel_now(const AppHandlePtr& app) {
  // The recording thread deletes the file once it has closed it, also after a timeout.
  return end_recording(app, true, [&app](const Ending& ending) -> Checked<RecordingStatus> {
    // The note stays: the next start removes the session it names.
    if (ending.lookup_failure) return unknown_row(ending);
    if (ending.session_id) {
      auto changed = finish_end(app, OwedEnd{*ending.session_id, OwedEnd::How::Cancelled, 0, ending.cancel_note});
      if (!changed) return failed(changed.error());
    } else {
      std::error_code ignored;
      std::filesystem::remove(ending.cancel_note, ignored);
    }
    return kIdle;
  });
}

runtime::Task<Checked<RecordingStatus>> stop(AppHandlePtr app) {
  auto pending = on_own_thread(std::move(app), [](const AppHandlePtr& a) { return stop_now(a); });
  co_return co_await std::move(pending);
}

runtime::Task<Checked<RecordingStatus>> cancel(AppHandlePtr app) {
  auto pending = on_own_thread(std::move(app), [](const AppHandlePtr& a) { return cancel_now(a); });
  co_return co_await std::move(pending);
}

CommandResult<RecordingStatus> stop_recording_now(const AppHandlePtr& app) { return text_only(stop_now(app)); }
CommandResult<RecordingStatus> cancel_recording_now(const AppHandlePtr& app) { return text_only(cancel_now(app)); }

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

Expected<void> write_owed_end(const AppHandlePtr& app, db::Connection& conn, const state::RecordingEnd& end,
                              bool follow_on) {
  auto changed = write_end(*app, conn, end);
  if (!changed) return std::unexpected(std::move(changed.error()));
  log::info(kTarget, "The owed end of the recording of session {} is written", end.session_id);
  // A stop completed so goes on to the post-recording task as the stop would have.
  if (follow_on && *changed && end.how == OwedEnd::How::Stopped && wants_transcription(conn).value_or(false))
    spawn_post_recording(app, end.session_id);
  return {};
}

void spawn_post_recording(const AppHandlePtr& app, std::int64_t session_id) {
  app->runtime().run_detached(post_recording::run(app, session_id));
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
    // Without a selected model setup is not done yet: an expected state, not an error.
    log::write(transcribed.error() == transcription::kNoModelSelected ? log::Level::Warn : log::Level::Error, kTarget,
               fmt::format("Auto-transcription failed for session {}: {}", session_id, transcribed.error()));
    nlohmann::ordered_json payload;
    payload["error"] = transcribed.error();
    payload["session_id"] = session_id;
    (void)app->emit(events::kTranscriptionError, payload);
    co_return;
  }
  log::info(kTarget, "Auto-transcription complete for session {}", session_id);
  (void)app->emit(events::kTranscriptionComplete, session_id);

  // The reads run on the blocking pool: another program may hold the file's lock.
  auto reading = app->runtime().spawn_blocking([&]() -> std::optional<std::pair<std::string, std::int64_t>> {
    auto slug = auto_summary_template(*app);
    if (!slug || !wants_summary(*app, session_id)) return std::nullopt;
    auto id = template_id(*app, *slug);
    if (!id) return std::nullopt;
    return std::pair{std::move(*slug), *id};
  });
  const auto read = co_await std::move(reading);
  if (!read) co_return;
  const auto& [slug, id] = *read;

  log::info(kTarget, "Auto-summarizing session {} with template '{}'", session_id, slug);
  auto summarizing = summary::generate_summary_inner(app, session_id, id);
  auto summarized = co_await std::move(summarizing);
  if (!summarized) {
    log::write(summarized.error() == summary::kNoModelSelected ? log::Level::Warn : log::Level::Error, kTarget,
               fmt::format("Auto-summary failed for session {}: {}", session_id, summarized.error()));
    // The windows hear what failed: the detail view shows it where the summary would be.
    (void)app->emit(events::kSummaryProgress, summary::to_json(summary::SummaryProgress{
                                                  session_id, events::summary_status::kError, summarized.error()}));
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

void finish_on_exit(const AppHandlePtr& app) {
  if (auto status = get_recording_status(*app); !status || !status->is_recording) return;
  auto ended = end_recording(app, false, [&app](const Ending& ending) -> Checked<RecordingStatus> {
    if (ending.lookup_failure) return unknown_row(ending);
    // Written by the exit's last attempt at what is owed, which waits for the lock a bounded
    // time; the next start finishes a row still left `recording`.
    if (ending.session_id)
      owed::owe(app, OwedEnd{*ending.session_id, OwedEnd::How::Stopped, ending.stopped->duration_seconds, {}});
    return kIdle;
  });
  if (!ended) log::error(kTarget, "Failed to finish the recording at exit: {}", ended.error().text);
}

}  // namespace parlowen::commands::recording

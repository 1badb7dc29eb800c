/*
 * Takes the program from its start to a database ready for use. The context is built on a thread
 * of its own; then the log starts, the database is opened, migrated and seeded, and the rows an
 * earlier run left recording, transcribing or downloading are settled. A failure to open, migrate
 * or seed ends the start with one line of text, while a failed repair is only logged. The
 * remaining functions choose the first window and register the shortcut through the app handle.
 */
#include "startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "accelerator.h"
#include "commands/common.h"
#include "commands/recording.h"
#include "commands/settings.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "db/models.h"
#include "db/sessions.h"
#include "db/settings.h"
#include "db/templates.h"
#include "descriptors.h"
#include "error.h"
#include "logging.h"
#include "models/downloader.h"
#include "models/manager.h"
#include "models/registry.h"
#include "paths.h"
#include "state.h"
#include "summarization/binary.h"
#include "transcription/pipeline.h"
#include "transcription/whisper_log.h"
#include "updater/service.h"

namespace parlowen::startup {

namespace {

constexpr const char* kTarget = "parlowen_lib::startup";
constexpr const char* kAppTarget = "parlowen_lib";

// The length of the audio in a recording's file, or none when there is no file to read.
std::optional<double> audio_seconds(const std::filesystem::path& recordings, const std::optional<std::string>& name) {
  // The name comes from a database row, so it must be a plain file name before it is joined to the
  // folder; a path in it could lead elsewhere.
  if (!name || !paths::is_plain_file_name(*name)) return std::nullopt;
  auto wav = transcription::pipeline::WavReader::open(recordings / *name);
  if (!wav || wav->format().sample_rate == 0) return std::nullopt;
  // 480000 frames at 48000 Hz give 10.0 seconds. The cast keeps the fraction, and a rate of zero
  // was turned away above.
  return static_cast<double>(wav->frames()) / wav->format().sample_rate;
}

// The note of a cancel beside the recording file `name`.
std::filesystem::path cancel_note(const std::filesystem::path& recordings, const std::string& name) {
  return recordings / (name + std::string(commands::recording::kCancelNoteSuffix));
}

// Whether the recording's cancel was noted on the disk: its session goes, it does not come back.
bool was_cancelled(const std::filesystem::path& recordings, const std::optional<std::string>& name) {
  // With an error code exists() does not throw; a folder that cannot be read counts as no note,
  // and the session is then treated as not cancelled.
  std::error_code ec;
  return name && paths::is_plain_file_name(*name) && std::filesystem::exists(cancel_note(recordings, *name), ec);
}

// Removes the notes that no interrupted recording answers for, keeping the files beside them: a
// note cancels only the session still `recording` that names its file, never a recording that
// a stop finished, nor a file no session names. `kept` are the notes still owed a removal.
void remove_stray_cancel_notes(const std::filesystem::path& recordings, const std::set<std::string>& kept) {
  std::error_code ec;
  // A missing or unreadable folder gives the end iterator at once, and a failed step sets `ec`, so
  // either ends the sweep without an exception.
  for (auto it = std::filesystem::directory_iterator(recordings, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    // `kept` holds the names of notes, not of recordings, so it is asked before the suffix is cut
    // off.
    if (!name.ends_with(commands::recording::kCancelNoteSuffix) || kept.contains(name)) continue;
    const auto file = name.substr(0, name.size() - commands::recording::kCancelNoteSuffix.size());
    std::error_code removed, ignored;
    // A note that cannot be removed is only reported; the next start's sweep meets it again.
    std::filesystem::remove(it->path(), removed);
    const std::string what = removed ? "could not remove it (" + removed.message() + ")" : "removed it";
    if (std::filesystem::exists(recordings / file, ignored))
      log::warn(kTarget, "The cancel note {} names no recording in progress; {} and kept {}", error::quoted(name), what,
                error::quoted(file));
    else
      log::warn(kTarget, "The cancel note {} names no file; {}", error::quoted(name), what);
  }
}

// Sessions that a crash, a kill or a power loss left in `recording`: completed with the
// length of what their file holds, or `error` when the file is missing; a cancelled one is
// removed with its file.
void finish_interrupted_recordings(db::Connection& conn, const std::filesystem::path& recordings) {
  auto rows = db::sessions::list_recording(conn);
  // Returning here also skips the sweep of stray notes. Without the rows, a note that still
  // cancels a session would be taken for a stray and lost, and the session would come back.
  if (!rows) {
    log::error(kTarget, "Failed to look for interrupted recordings: {}", rows.error().display());
    return;
  }
  std::set<std::string> kept_notes;
  for (const auto& row : *rows) {
    // The cancel is looked for before the audio, because a cancelled recording usually has a
    // readable file and would otherwise be completed.
    if (was_cancelled(recordings, row.audio_file_path)) {
      const auto note = cancel_note(recordings, *row.audio_file_path);
      // The row goes first and the note last. Were the note removed first and the deletion then
      // failed, the next start would find an ordinary interrupted session and complete it.
      auto removed = db::sessions::delete_recording(conn, row.id);
      if (!removed) {
        // Both stay for the next start.
        kept_notes.insert(note.filename().string());
        log::error(kTarget, "Failed to remove cancelled session {}: {}", row.id, removed.error().display());
      } else {
        std::error_code ignored;
        std::filesystem::remove(recordings / *row.audio_file_path, ignored);
        std::filesystem::remove(note, ignored);
        log::info(kTarget, "Interrupted session {} was cancelled; removed", row.id);
      }
      continue;
    }
    const auto seconds = audio_seconds(recordings, row.audio_file_path);
    // What counts is whether a length was read, not its value: a readable file with no frames
    // gives 0.0 and still completes the session.
    auto changed =
        seconds ? db::sessions::complete_recording(conn, row.id, *seconds) : db::sessions::fail_recording(conn, row.id);
    // An update that succeeds but changes no row is not logged at all.
    if (!changed) {
      log::error(kTarget, "Failed to finish interrupted session {}: {}", row.id, changed.error().display());
    } else if (*changed > 0 && seconds) {
      log::info(kTarget, "Interrupted session {} completed with {} s of audio", row.id, *seconds);
    } else if (*changed > 0) {
      log::info(kTarget, "Interrupted session {} has no audio file; marked as error", row.id);
    }
  }
  // Runs last, when the notes of the sessions removed above are gone and those still needed are in
  // `kept_notes`.
  remove_stray_cancel_notes(recordings, kept_notes);
}

// Sessions that a crash, a kill or a quit left in `transcribing`: completed when they keep a
// transcript (the earlier one, or this run's when it was stored), `error` otherwise, so that
// they can be transcribed again.
void finish_interrupted_transcriptions(db::Connection& conn) {
  auto rows = db::sessions::list_transcribing(conn);
  if (!rows) {
    log::error(kTarget, "Failed to look for interrupted transcriptions: {}", rows.error().display());
    return;
  }
  for (const auto& row : *rows) {
    // The segment count alone decides: 12 stored segments make the session completed, 0 make it an
    // error.
    const bool kept = row.segments > 0;
    auto changed = db::sessions::end_interrupted_transcription(
        conn, row.id, kept ? db::sessions::status::kCompleted : db::sessions::status::kError);
    if (!changed) {
      log::error(kTarget, "Failed to finish interrupted transcription of session {}: {}", row.id,
                 changed.error().display());
    } else if (*changed > 0 && kept) {
      log::info(kTarget, "Interrupted transcription of session {} completed with its {} segments", row.id,
                row.segments);
    } else if (*changed > 0) {
      log::info(kTarget, "Interrupted transcription of session {} has no segments; marked as error", row.id);
    }
  }
}

// In bytes, 8388608. It is set explicitly so that the thread does not depend on the default stack
// size.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Lives on the starting thread's stack and only points at the caller's function; both outlast the
// thread because the starter joins it. The result stays empty until the thread stores one.
struct ContextJob {
  const std::function<Expected<config::Context>()>* build;
  std::optional<Expected<config::Context>> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a thread's start function would terminate the program without our
  // message, so it becomes the error text of the result.
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->result = std::unexpected(error::describe_current("unknown failure"));
  }
  return nullptr;
}

// Ends the whole process through std::exit, so callers need no path for afterwards.
[[noreturn]] void stop(const std::string& line, int status) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(status);
}

}  // namespace

config::Context build_on_context_thread(const std::function<Expected<config::Context>()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  const bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                       pthread_create(&thread, &attr, context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) stop("unable to create thread with 8MiB stack", 101);
  // The join makes the call synchronous, and it is what makes reading `job.result` below free of a
  // race.
  pthread_join(thread, nullptr);
  // There are two layers to test: whether the thread stored a result, and whether that result is a
  // context or an error text.
  if (!job.result || !*job.result)
    stop("the generated application context failed during creation: " +
             (job.result ? job.result->error() : std::string("no context")),
         101);
  return std::move(**job.result);
}

config::Context build_context(config::AssetSet assets) {
  return build_on_context_thread([assets] { return config::build_context(assets); });
}

namespace {

bool setup_completed(AppHandle& app) {
  // A database that cannot be locked counts as set-up not completed, so the setup window is
  // offered and not skipped.
  if (auto db = app.state().db.lock()) return db::settings::read_switch_or_default(**db, db::settings::kSetupCompleted);
  return false;
}

void show_setup(AppHandle& app) {
  if (!app.has_window("setup")) return;
  (void)app.show_window("setup");
  (void)app.focus_window("setup");
}

}  // namespace

void choose_start_window(AppHandle& app) {
  if (setup_completed(app)) return;
  show_setup(app);
  if (app.has_window("main")) (void)app.hide_window("main");
}

// Answers true whenever set-up is pending, even if there is no setup window to show.
bool show_pending_setup(AppHandle& app) {
  if (setup_completed(app)) return false;
  show_setup(app);
  return true;
}

void register_start_shortcut(AppHandle& app) {
  // The outer layer is a failed read, the inner one the absence of a shortcut; both leave quietly
  // with nothing registered.
  auto wanted = commands::settings::wanted_shortcut(app);
  if (!wanted || !*wanted) return;
  const std::string& text = **wanted;
  // Parsing first gives a malformed text its own warning, apart from a combination the desktop
  // refuses. Neither stops the program.
  if (!accelerator::parse(text)) {
    log::warn(kAppTarget, "Invalid global shortcut key: {}", text);
    return;
  }
  if (auto r = app.register_global_shortcut(text); !r)
    log::warn(kAppTarget, "Failed to register global shortcut: {}", commands::shell_text(r.error()));
}

// Opens the database and runs four steps on it in a fixed order, each retried for as long as
// another program holds the write lock. The first error of another kind, or a stop request, ends
// it. Only then are interrupted recordings and transcriptions settled, so they work on the
// migrated schema.
Expected<db::Connection> prepare_database(const std::filesystem::path& data_dir, const LockWait& lock_wait) {
  auto fatal = [&](const char* step, const AppError& e) {
    // Once a stop was asked for, a failing step is reported as kStopped and not by its own error,
    // since the stop itself may have caused it. start_database() compares with that text to tell a
    // quit from a failure.
    if (lock_wait.stop.stop_requested()) return std::unexpected(std::string(kStopped));
    return std::unexpected(std::string(step) + ": " + e.debug());
  };

  auto conn = db::connection::open(data_dir);
  if (!conn) return fatal("failed to open database", conn.error());
  std::optional<db::connection::StoppableBusyWait> stoppable;
  // Set up only when the token can ever be stopped; otherwise the connection keeps its ordinary
  // lock wait.
  if (lock_wait.stop.stop_possible()) stoppable.emplace(*conn, lock_wait.stop);
  // Another program's write lock is waited out, however long it lasts: each try waits for it
  // in SQLite's own lock wait, and the first says so in the log.
  bool said = false;
  // Retries only on a lock. If the first two tries find the database locked and the third gets
  // through, the loop runs three times and returns the third result. A stop request returns the
  // lock error itself, which fatal() then turns into kStopped.
  auto step = [&](auto&& run) {
    for (;;) {
      auto r = run(*conn);
      if (r || !db::connection::is_locked(r.error()) || lock_wait.stop.stop_requested()) return r;
      // The flag lives outside the step and std::exchange sets it while reading it, so the warning
      // and the `waiting` call come once for all four steps together.
      if (!std::exchange(said, true)) {
        log::warn(kTarget, "Another program holds a write lock on {}; waiting for it to be released",
                  db::connection::kDatabaseFile);
        if (lock_wait.waiting) lock_wait.waiting();
      }
    }
  };
  // Migrations come before the seeds, which write into the schema they leave.
  if (auto r = step(db::migrations::run); !r) return fatal("failed to run migrations", r.error());
  if (auto r = step(db::settings::seed_defaults); !r) return fatal("failed to seed default settings", r.error());
  if (auto r = step(db::templates::seed_defaults); !r) return fatal("failed to seed default templates", r.error());
  if (auto r = step([](db::Connection& c) { return db::models::seed_registry(c); }); !r)
    return fatal("failed to seed model registry", r.error());
  // Catches a stop that came while the last step was succeeding, before any session is touched.
  // The repairs below are not retried on a lock: they log the failure, and rows left unchanged are
  // listed again at the next start.
  if (lock_wait.stop.stop_requested()) return std::unexpected(std::string(kStopped));
  finish_interrupted_recordings(*conn, paths::recordings_dir(data_dir));
  finish_interrupted_transcriptions(*conn);
  stoppable.reset();  // before the connection moves
  return std::move(*conn);
}

Expected<void> start_log(const std::filesystem::path& data_dir) {
  const auto logs = data_dir / "logs";
  // The log comes first, since the lines forwarded from the transcription library and the greeting
  // below go through it.
  if (auto installed = log::init(logs); !installed) return installed;
  transcription::send_log_to(log::write);
  descriptors::raise_limit();
  log::info(kAppTarget, "Parlowen starting \u2014 logs at {}", logs.string());
  return {};
}

Expected<db::Connection> start_database(const std::filesystem::path& data_dir,
                                        const Result<std::filesystem::path>& cache_dir, const LockWait& lock_wait) {
  auto conn = prepare_database(data_dir, lock_wait);
  if (!conn) {
    // The error is returned in both cases; a quit is merely noted here, being no failure.
    if (conn.error() == kStopped)
      log::info(kTarget, "Quit while waiting for {} to be released", db::connection::kDatabaseFile);
    return conn;
  }
  // Without a cache folder this repair is skipped, and the database is still handed over.
  if (cache_dir) finish_interrupted_downloads(*conn, *cache_dir);
  return conn;
}

Expected<db::Connection> start_core(const std::filesystem::path& data_dir,
                                    const Result<std::filesystem::path>& cache_dir) {
  // The log must be up before the database, whose steps write to it; if it cannot start, the
  // database is not opened.
  if (auto logged = start_log(data_dir); !logged) return std::unexpected(logged.error());
  return start_database(data_dir, cache_dir);
}

void finish_interrupted_downloads(db::Connection& conn, const std::filesystem::path& cache_dir) {
  // What a failed or killed engine install or update left.
  summarization::binary::remove_install_leftovers(models::manager::models_dir(cache_dir));
  // An empty path means the program's own file is not known, so there is no place to look for an
  // update's leftovers.
  if (const auto& program = updater::program_file(); !program.empty()) updater::remove_leftovers(program);
  auto rows = db::models::get_downloading(conn);
  if (!rows) {
    log::error(kTarget, "Failed to look for interrupted downloads: {}", rows.error().display());
    return;
  }
  for (const auto& model : *rows) {
    // A download always starts from byte 0: what it left is of no use.
    if (auto name = models::downloader::file_name_from_url(model.download_url)) {
      const auto dir = models::manager::models_cache_dir(cache_dir, models::registry::model_subdir(model.model_type));
      std::error_code ec;
      // For a file named "a.bin" this removes "a.bin.part". The error is ignored, as a download
      // may have stopped before it made the file.
      std::filesystem::remove(dir / (*name + ".part"), ec);
    }
    // Done even when the URL gave no file name, so that the model does not stay marked as
    // downloading.
    auto changed = db::models::end_interrupted_download(conn, model.id);
    if (!changed) {
      log::error(kTarget, "Failed to finish interrupted download of model {}: {}", model.id, changed.error().display());
    } else if (*changed > 0) {
      log::info(kTarget, "Interrupted download of model {} discarded; available again", model.id);
    }
  }
}

}  // namespace parlowen::startup

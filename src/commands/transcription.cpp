#include "commands/transcription.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "commands/owed.h"
#include "db/connection.h"
#include "db/models.h"
#include "db/sessions.h"
#include "db/settings.h"
#include "events.h"
#include "json_util.h"
#include "logging.h"
#include "models/manager.h"
#include "paths.h"
#include "record.h"
#include "state.h"
#include "transcription/pipeline.h"

namespace parlowen::commands::transcription {

namespace {

constexpr const char* kTarget = "parlowen_lib::commands::transcription";

namespace pipeline = ::parlowen::transcription::pipeline;
using db::segments::Segment;
using Segments = std::vector<Segment>;

// Everything a run needs from the database and the shell before the decoding.
struct Job {
  std::filesystem::path wav_path;
  std::filesystem::path model_path;
  std::optional<std::string> language;
};

// Steps under the first lock: find the recording and the model, mark the session.
CommandResult<Job> prepare(AppHandle& app, std::int64_t session_id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Job> {
    auto stored = db::sessions::get_audio_file_path(conn, session_id);
    if (!stored) return reject("Session not found: " + engine_text(stored.error()));
    // Its recording was deleted, or cleaned up after an earlier run: nothing to read.
    if (!*stored) return reject(kSessionHasNoAudio);
    const std::string& file_name = **stored;

    auto model = db::models::get_selected(conn, "transcription");
    if (!model) return reject(model.error());
    if (!*model) return reject(kNoModelSelected);
    if (!(*model)->file_path) return reject("Transcription model file not found on disk");

    Job job;
    job.language = model_language((*model)->metadata);

    auto recordings = app.recordings_dir();
    if (!recordings) return reject_shell(recordings.error());
    auto cache_dir = app.app_cache_dir();
    if (!cache_dir) return reject_shell(cache_dir.error());
    // The file is deleted after the run: a stored name must stay inside the recordings folder.
    if (!paths::is_plain_file_name(file_name)) return reject("Invalid recording file name: " + file_name);
    job.wav_path = *recordings / file_name;
    auto model_path = models::manager::model_file_path(*cache_dir, *(*model)->file_path);
    if (!model_path) return reject(model_path.error());
    job.model_path = std::move(*model_path);

    auto marked = db::sessions::set_status(conn, session_id, db::sessions::status::kTranscribing);
    if (!marked) return reject_sql(marked.error());
    return job;
  });
}

// Steps under the second lock: the estimate, when the duration is known.
CommandResult<Null> send_estimate(AppHandle& app, std::int64_t session_id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    auto duration = db::sessions::get_duration_seconds(conn, session_id);
    if (!duration) return reject(duration.error());
    if (!*duration) return Null{};
    auto ratio = db::sessions::avg_transcription_ratio(conn);
    if (!ratio) return reject(ratio.error());
    (void)app.emit(events::kTranscriptionEstimate, to_json(estimate(session_id, **duration, *ratio)));
    return Null{};
  });
}

// A session being transcribed, for as long as this lives: the row alone does not tell, as a
// run that could not write its end leaves it `transcribing`. A new run of the session takes
// over the `error` that an earlier one still owes.
class Running {
 public:
  Running(AppHandle& app, std::int64_t session_id) : app_(app), session_id_(session_id) {
    if (auto t = app_.state().transcriptions.lock()) (*t)->running.insert(session_id_);
    if (auto owed = app_.state().owed.lock()) {
      std::erase_if((*owed)->transcriptions,
                    [&](const state::TranscriptionEnd& e) { return e.session_id == session_id_ && !e.transcript; });
    }
  }
  ~Running() {
    if (auto t = app_.state().transcriptions.lock()) {
      auto& running = (*t)->running;
      if (auto it = running.find(session_id_); it != running.end()) running.erase(it);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  AppHandle& app_;
  std::int64_t session_id_;
};

// A run that cannot store its result ends the session in `error`, never `transcribing`. The
// write may fail for the same reason as the one before it: it is then owed and retried, and
// its failure answered.
std::optional<AppError> mark_failed(const AppHandlePtr& app, db::Connection& conn, std::int64_t session_id) {
  auto r = db::sessions::set_status(conn, session_id, db::sessions::status::kError);
  if (r) {
    (void)app->emit(events::kSessionChanged, session_id);
    return std::nullopt;
  }
  log::warn(kTarget, "The end of the transcription of session {} could not be written ({}); retrying every second",
            session_id, r.error().display());
  owed::owe(app, state::TranscriptionEnd{session_id, std::nullopt, {}});
  return std::move(r.error());
}

void mark_failed(const AppHandlePtr& app, std::int64_t session_id) {
  auto db = app->state().db.lock();
  if (db)
    (void)mark_failed(app, **db, session_id);
  else
    log::error(kTarget, "The end of the transcription of session {} is lost: {}", session_id, db.error().display());
}

// The pipeline failed: the session ends in `error`.
std::unexpected<std::string> fail_session(const AppHandlePtr& app, std::int64_t session_id, const AppError& failure) {
  auto db = app->state().db.lock();
  if (!db) return reject(db.error());
  if (auto owed = mark_failed(app, **db, session_id)) return reject_sql(*owed);
  return reject("Transcription failed: " + failure.display());
}

using Transcript = state::TranscriptionEnd::Transcript;

// Once a transcript is stored: its recording goes unless the user keeps audio files, and the
// windows hear of it. What fails here is logged: the transcript is stored.
void after_storing(AppHandle& app, db::Connection& conn, std::int64_t session_id, const Transcript& t) {
  if (t.language) log::info(kTarget, "Stored detected language '{}' for session {}", *t.language, session_id);
  auto keep = db::settings::read_switch(conn, db::settings::kKeepAudioFiles);
  if (!keep) log::warn(kTarget, "Failed to read the setting to keep audio files: {}", keep.error().display());
  if (keep && !*keep) {
    if (::unlink(t.wav_path.c_str()) != 0) {
      const std::error_code ec(errno, std::generic_category());
      log::warn(kTarget, "Failed to clean up audio file {}: {}", error::quoted(t.wav_path.native()), ec.message());
    } else {
      log::info(kTarget, "Cleaned up audio file {}", error::quoted(t.wav_path.native()));
      if (auto cleared = db::sessions::forget_cleaned_up_audio(conn, session_id); !cleared)
        log::warn(kTarget, "Failed to forget the cleaned-up audio file of session {}: {}", session_id,
                  cleared.error().display());
    }
  }
  (void)app.emit(events::kSessionChanged, session_id);
}

// How the run's end was stored: the transcript, the failure that ends the session in `error`,
// or none when the database did not take it now: it is owed then, and kept for the retry.
struct Stored {
  std::optional<CommandResult<Segments>> answer;
  std::optional<Transcript> owed;
};

// The pipeline succeeded: the segments, the time and the language in one transaction.
Stored finish(const AppHandlePtr& app, std::int64_t session_id, Transcript transcript, const owed::FirstWrite& first) {
  auto db = app->state().db.lock();
  if (!db) return {reject(db.error()), std::nullopt};
  auto& conn = **db;
  std::optional<db::connection::WithoutBusyWait> at_once;
  if (!first.may_wait()) at_once.emplace(conn);
  auto stored =
      db::segments::store_transcript(conn, session_id, transcript.segments, transcript.elapsed_ms, transcript.language);
  if (!stored && db::connection::may_pass(stored.error().error)) {
    log::warn(kTarget, "The transcript of session {} could not be stored yet ({}); retrying every second", session_id,
              stored.error().error.display());
    return {std::nullopt, std::move(transcript)};
  }
  if (!stored) {
    // Old and new segments change together: the old transcript stays.
    (void)mark_failed(app, conn, session_id);
    const auto& e = stored.error();
    return {e.at_segments ? reject(e.error) : reject_sql(e.error), std::nullopt};
  }
  after_storing(*app, conn, session_id, transcript);
  auto segments = db::segments::get_by_session(conn, session_id);
  if (!segments) return {reject(segments.error()), std::nullopt};
  return {std::move(*segments), std::nullopt};
}

}  // namespace

nlohmann::ordered_json to_json(const TranscriptionEstimate& e) {
  using record::field;
  return record::write(e, field("session_id", &TranscriptionEstimate::session_id),
                       field("estimate_ms", &TranscriptionEstimate::estimate_ms),
                       field("based_on_history", &TranscriptionEstimate::based_on_history));
}

TranscriptionEstimate estimate(std::int64_t session_id, double duration_seconds, std::optional<double> avg_ratio) {
  const double ratio = avg_ratio.value_or(kDefaultRatio);
  return TranscriptionEstimate{session_id, duration_seconds * 1000.0 * ratio, avg_ratio.has_value()};
}

std::optional<std::string> model_language(const std::optional<std::string>& metadata) {
  if (!metadata) return std::nullopt;
  const auto parsed = json_util::parse_bounded(*metadata);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  const auto it = j.find("language");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto code = it->get<std::string>();
  if (code == "multi") return std::nullopt;
  return code;
}

runtime::Task<CommandResult<Segments>> transcribe_session(AppHandlePtr app, std::int64_t session_id) {
  const Running running(*app, session_id);
  // The database work runs on the blocking pool: another program may hold the file's lock.
  auto preparing = app->runtime().spawn_blocking([&app, session_id]() -> CommandResult<Job> {
    auto job = prepare(*app, session_id);
    if (!job) return job;
    (void)app->emit(events::kSessionChanged, session_id);
    auto estimated = send_estimate(*app, session_id);
    if (!estimated) {
      mark_failed(app, session_id);
      return std::unexpected(std::move(estimated.error()));
    }
    return job;
  });
  auto job = co_await std::move(preparing);
  if (!job) co_return std::unexpected(std::move(job.error()));

  const auto started = std::chrono::steady_clock::now();
  std::optional<Result<pipeline::PipelineResult>> result;
  std::optional<std::string> panic;
  try {
    // Minutes of work: on a thread of its own, so the blocking pool stays free for short calls.
    // What the run freed stays with the thread's malloc arena, which outlives the thread:
    // given back to the system at its end, or each meeting would add its share.
    auto work = [model = job->model_path, wav = job->wav_path, language = job->language, session_id](std::stop_token) {
      auto r = pipeline::transcribe_wav(model, wav, session_id, language);
      ::malloc_trim(0);
      return r;
    };
    auto pending = runtime::run_on_thread(std::move(work));
    result = co_await std::move(pending);
  } catch (...) {
    panic = error::describe_current("unknown failure");
  }
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  owed::FirstWrite writing(app);
  auto storing = app->runtime().spawn_blocking([&]() -> Stored {
    if (panic) {
      mark_failed(app, session_id);
      return {reject("Transcription task panicked: " + *panic), std::nullopt};
    }
    if (!*result) return {fail_session(app, session_id, result->error()), std::nullopt};
    auto& r = **result;
    return finish(app, session_id,
                  Transcript{std::move(r.segments), static_cast<std::int64_t>(elapsed_ms), r.language, job->wav_path},
                  writing);
  });
  auto stored = co_await std::move(storing);
  if (stored.answer) co_return std::move(*stored.answer);

  // The work is done: it waits for the database (the session still counts as being
  // transcribed), and the run answers once its transcript is stored.
  auto waiting = runtime::await_done<bool>([&](runtime::Done<bool> done) {
    owed::owe(app, state::TranscriptionEnd{session_id, std::move(stored.owed), std::move(done)});
    writing.done();
  });
  if (!co_await std::move(waiting)) co_return reject("Transcription failed: its transcript could not be stored");
  auto reading = app->runtime().spawn_blocking([&] { return get_transcript(*app, session_id); });
  co_return co_await std::move(reading);
}

owed::Written write_owed_end(const AppHandlePtr& app, db::Connection& conn, state::TranscriptionEnd& end) {
  const auto id = end.session_id;
  auto tell = [&](bool stored) {
    if (end.done) end.done(stored);
  };
  if (!end.transcript) {
    // A run started since takes over the session.
    if (is_running(*app, id)) {
      tell(false);
      return {owed::Written::Never, "a new transcription runs"};
    }
    auto changed = db::sessions::end_interrupted_transcription(conn, id, db::sessions::status::kError);
    if (!changed) return {owed::Written::Again, changed.error().display()};
    log::info(kTarget, "The owed end of the transcription of session {} is written", id);
    if (*changed > 0) (void)app->emit(events::kSessionChanged, id);
    tell(true);
    return {};
  }
  const auto& t = *end.transcript;
  auto stored = db::segments::store_transcript(conn, id, t.segments, t.elapsed_ms, t.language);
  if (!stored && db::connection::may_pass(stored.error().error))
    return {owed::Written::Again, stored.error().error.display()};
  if (!stored) {
    log::error(kTarget, "The owed transcript of session {} cannot be stored: {}", id, stored.error().error.display());
    tell(false);
    return {owed::Written::Never, stored.error().error.display()};
  }
  log::info(kTarget, "The owed transcript of session {} is stored", id);
  after_storing(*app, conn, id, t);
  tell(true);
  return {};
}

bool is_running(AppHandle& app, std::int64_t session_id) {
  auto t = app.state().transcriptions.lock();
  return t && (*t)->running.contains(session_id);
}

CommandResult<Segments> get_transcript(AppHandle& app, std::int64_t session_id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Segments> {
    auto segments = db::segments::get_by_session(conn, session_id);
    if (!segments) return reject(segments.error());
    return std::move(*segments);
  });
}

}  // namespace parlowen::commands::transcription

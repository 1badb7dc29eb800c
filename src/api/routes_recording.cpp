/*
 * Carries the recording requests over to the recording commands and reports each outcome as the
 * same JSON status record. A command that fails goes through one mapping to 409 or 500. After a
 * success, start, stop and cancel fill in the flags from what the command has just done, pause and
 * resume also read the recorder's duration, and status passes on the state it is given.
 */
#include "api/routes_recording.h"

#include "api/types.h"
#include "commands/recording.h"
#include "state.h"

namespace parlowen::api::routes_recording {

namespace {

using commands::recording::RecordingStatus;

Response ok(const types::RecordingStatusResponse& body) { return json_response(200, types::to_json(body)); }

// The order is recording, paused, seconds, session id; the literal records in the handlers below
// follow it.
types::RecordingStatusResponse answer(const RecordingStatus& s) {
  return {s.is_recording, s.is_paused, s.duration_seconds, s.session_id};
}

// A command that did not act: 409 with the route's sentence when the recorder's phase
// refused it, else 500 with the failure's text.
Response refused(const commands::recording::Refusal& r, const char* sentence) {
  return r.wrong_phase ? error_response(409, sentence) : internal_error(r.text);
}

// The recorder's duration, read for the answers of pause and resume.
Result<double> duration(const auth::ApiState& state) {
  PW_TRY(rec, state.app->state().recorder.lock());
  return (*rec)->duration_seconds();
}

}  // namespace

// The job refers to the state's application handle, so the state must outlive the wait below.
runtime::Task<Response> start(const auth::ApiState& state, RouteRequest&) {
  // On the blocking pool: the sound server may take seconds to open the microphone.
  auto starting = state.app->runtime().spawn_blocking([&app = state.app] { return commands::recording::start(app); });
  auto started = co_await std::move(starting);
  if (!started) co_return refused(started.error(), "Already recording");
  // A new recording starts at 0 seconds, and its session id is passed to the client here.
  co_return ok({true, false, 0, started->session_id});
}

runtime::Task<Response> stop(const auth::ApiState& state, RouteRequest&) {
  auto pending = commands::recording::stop(state.app);
  auto stopped = co_await std::move(pending);
  if (!stopped) co_return refused(stopped.error(), "Not currently recording");
  co_return ok({false, false, stopped->duration_seconds, std::nullopt});
}

runtime::Task<Response> cancel(const auth::ApiState& state, RouteRequest&) {
  auto pending = commands::recording::cancel(state.app);
  auto cancelled = co_await std::move(pending);
  if (!cancelled) co_return refused(cancelled.error(), "Not currently recording");
  co_return ok({false, false, 0, std::nullopt});
}

runtime::Task<Response> pause(const auth::ApiState& state, RouteRequest&) {
  if (auto r = commands::recording::pause(*state.app); !r)
    co_return refused(r.error(), "Not actively recording (idle or already paused)");
  // Read after the command has returned, so a 500 from here does not mean that pausing failed.
  auto d = duration(state);
  if (!d) co_return internal_error(d.error());
  co_return ok({true, true, *d, std::nullopt});
}

runtime::Task<Response> resume(const auth::ApiState& state, RouteRequest&) {
  if (auto r = commands::recording::resume(*state.app); !r) co_return refused(r.error(), "Not currently paused");
  auto d = duration(state);
  if (!d) co_return internal_error(d.error());
  // Recording again and no longer paused; the session id is left out, as it is for pause.
  co_return ok({true, false, *d, std::nullopt});
}

runtime::Task<Response> status(const auth::ApiState& state, RouteRequest&) {
  auto s = commands::recording::get_recording_status(*state.app);
  if (!s) co_return internal_error(s.error());
  co_return ok(answer(*s));
}

}  // namespace parlowen::api::routes_recording

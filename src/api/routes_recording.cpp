#include "api/routes_recording.h"

#include <initializer_list>

#include "api/types.h"
#include "commands/recording.h"
#include "state.h"

namespace parlowen::api::routes_recording {

namespace {

using audio::recorder::RecorderPhase;
using commands::recording::RecordingStatus;

Response ok(const types::RecordingStatusResponse& body) { return json_response(200, types::to_json(body)); }

types::RecordingStatusResponse answer(const RecordingStatus& s) {
  return {s.is_recording, s.is_paused, s.duration_seconds, s.session_id};
}

// 409 with `sentence` unless the recorder's phase is one of `allowed`; none to go on.
std::optional<Response> phase_check(const auth::ApiState& state, std::initializer_list<RecorderPhase> allowed,
                                    const char* sentence) {
  auto rec = state.app->state().recorder.lock();
  if (!rec) return internal_error(rec.error().display());
  const auto phase = (**rec).phase();
  for (auto p : allowed)
    if (p == phase) return std::nullopt;
  return error_response(409, sentence);
}

// The recorder's duration, read for the answers of pause and resume.
Result<double> duration(const auth::ApiState& state) {
  PW_TRY(rec, state.app->state().recorder.lock());
  return (**rec).duration_seconds();
}

}  // namespace

Response internal_error(const std::string& text) { return error_response(500, text); }

runtime::Task<Response> start(const auth::ApiState& state, RouteRequest&) {
  if (auto refused = phase_check(state, {RecorderPhase::Idle}, "Already recording")) co_return *refused;
  auto started = commands::recording::start_recording(state.app);
  if (!started) co_return internal_error(started.error());
  co_return ok({true, false, 0, started->session_id});
}

runtime::Task<Response> stop(const auth::ApiState& state, RouteRequest&) {
  if (auto refused = phase_check(state, {RecorderPhase::Recording, RecorderPhase::Paused}, "Not currently recording"))
    co_return *refused;
  auto pending = commands::recording::stop_recording(state.app);
  auto stopped = co_await std::move(pending);
  if (!stopped) co_return internal_error(stopped.error());
  co_return ok({false, false, stopped->duration_seconds, std::nullopt});
}

runtime::Task<Response> cancel(const auth::ApiState& state, RouteRequest&) {
  if (auto refused = phase_check(state, {RecorderPhase::Recording, RecorderPhase::Paused}, "Not currently recording"))
    co_return *refused;
  auto pending = commands::recording::cancel_recording(state.app);
  auto cancelled = co_await std::move(pending);
  if (!cancelled) co_return internal_error(cancelled.error());
  co_return ok({false, false, 0, std::nullopt});
}

runtime::Task<Response> pause(const auth::ApiState& state, RouteRequest&) {
  if (auto refused = phase_check(state, {RecorderPhase::Recording}, "Not actively recording (idle or already paused)"))
    co_return *refused;
  if (auto r = commands::recording::pause_recording(*state.app); !r) co_return internal_error(r.error());
  auto d = duration(state);
  if (!d) co_return internal_error(d.error().display());
  co_return ok({true, true, *d, std::nullopt});
}

runtime::Task<Response> resume(const auth::ApiState& state, RouteRequest&) {
  if (auto refused = phase_check(state, {RecorderPhase::Paused}, "Not currently paused")) co_return *refused;
  if (auto r = commands::recording::resume_recording(*state.app); !r) co_return internal_error(r.error());
  auto d = duration(state);
  if (!d) co_return internal_error(d.error().display());
  co_return ok({true, false, *d, std::nullopt});
}

runtime::Task<Response> status(const auth::ApiState& state, RouteRequest&) {
  auto s = commands::recording::get_recording_status(*state.app);
  if (!s) co_return internal_error(s.error());
  co_return ok(answer(*s));
}

void mount(Router& router) {
  router.add("POST", "/api/recording/start", true, start)
      .add("POST", "/api/recording/stop", true, stop)
      .add("POST", "/api/recording/cancel", true, cancel)
      .add("POST", "/api/recording/pause", true, pause)
      .add("POST", "/api/recording/resume", true, resume)
      .add("GET", "/api/recording/status", true, status);
}

}  // namespace parlowen::api::routes_recording

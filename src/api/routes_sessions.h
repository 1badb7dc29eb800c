#pragma once

// The session routes of the local API: the list, one session, rename and delete, the
// transcript as JSON or text, the context, and a transcription run after the answer.

#include <cstdint>
#include <expected>

#include "api/auth.h"
#include "api/response.h"
#include "api/router.h"
#include "api/types.h"
#include "db/segments.h"
#include "db/sqlite.h"
#include "error.h"
#include "runtime.h"

namespace parlowen::api::routes_sessions {

// The session routes, on the API's own connection. Only the transcribe route's job, which
// runs after the answer, works through the application state.
runtime::Task<Response> list(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> get(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> update(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> remove(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> get_transcript(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> get_transcript_text(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> get_context(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> transcribe(const auth::ApiState& state, RouteRequest& req);

// A stored segment as answered (every field but its session).
types::TranscriptSegmentResponse to_response(const db::segments::Segment& s);

// One session, or the 404 "Session not found" for any failure.
std::expected<types::SessionResponse, Response> query_session(db::Connection& conn, std::int64_t id);

// 500 carrying the error's display text: a database error's is the engine's own message,
// an AppError's starts with its kind ("Database error: ...").
template <class E>
Response internal_error(const E& e) {
  return error_response(500, e.display());
}

// 500 "Lock error", for a poisoned API connection.
Response lock_error();

// One transcript line's time: whole minutes, ":", seconds as two digits.
std::string timestamp(std::int64_t start_time_ms);

// The transcript as text: one line per segment, joined by "\n".
std::string transcript_text(const std::vector<db::segments::Segment>& segments);

// Adds the session routes, behind the token check.
void mount(Router& router);

}  // namespace parlowen::api::routes_sessions

#pragma once

// The session routes of the local API: the list, one session, rename and delete, the
// transcript as JSON or text, the context, and a transcription run after the answer.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "api/auth.h"
#include "api/response.h"
#include "api/router.h"
#include "api/types.h"
#include "db/segments.h"
#include "db/sqlite.h"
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

// One session, or the 404 "Session not found" for any failure.
std::expected<types::SessionResponse, Response> query_session(db::Connection& conn, std::int64_t id);

// One transcript line's time: whole minutes, ":", seconds as two digits.
std::string timestamp(std::int64_t start_time_ms);

// The transcript as text: one line per segment, joined by "\n".
std::string transcript_text(const std::vector<db::segments::Segment>& segments);

}  // namespace parlowen::api::routes_sessions

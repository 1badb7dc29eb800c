#pragma once

// The summary routes of the local API: a session's summaries, one summary, and a summary
// generated after the answer.

#include "api/auth.h"
#include "api/response.h"
#include "api/router.h"
#include "runtime.h"

namespace parlowen::api::routes_summaries {

// The summary routes, on the API's own connection. Only the summarize route's job, which
// runs after the answer, works through the application state.
runtime::Task<Response> list(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> get(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> summarize(const auth::ApiState& state, RouteRequest& req);

}  // namespace parlowen::api::routes_summaries

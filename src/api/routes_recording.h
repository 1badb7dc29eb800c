#pragma once

// The recording routes of the local API, each answered by the window command of the same purpose.

#include "api/auth.h"
#include "api/response.h"
#include "api/router.h"
#include "runtime.h"

namespace parlowen::api::routes_recording {

// The six recording routes: the window command of the same purpose, whose refusal for the
// recorder's phase answers 409 with the route's sentence.
runtime::Task<Response> start(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> stop(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> cancel(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> pause(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> resume(const auth::ApiState& state, RouteRequest& req);
runtime::Task<Response> status(const auth::ApiState& state, RouteRequest& req);

}  // namespace parlowen::api::routes_recording

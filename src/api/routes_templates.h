#pragma once

// The template route of the local API: the summary templates, without their prompts.

#include "api/auth.h"
#include "api/response.h"
#include "api/router.h"
#include "runtime.h"

namespace parlowen::api::routes_templates {

// The summary templates by sort order, then id, without their prompts.
runtime::Task<Response> list(const auth::ApiState& state, RouteRequest& req);

}  // namespace parlowen::api::routes_templates

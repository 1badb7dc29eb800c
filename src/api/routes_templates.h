#pragma once

// The template route of the local API: the summary templates, without their prompts.

#include "api/auth.h"
#include "api/response.h"
#include "api/router.h"
#include "error.h"
#include "runtime.h"

namespace parlowen::api::routes_templates {

// The summary templates by sort order, then id, without their prompts.
runtime::Task<Response> list(const auth::ApiState& state, RouteRequest& req);

// 500 with the database engine's message.
Response internal_error(const AppError& e);

// Adds the template route, behind the token check.
void mount(Router& router);

}  // namespace parlowen::api::routes_templates

/*
 * Answers the template list request with a single read on the API connection, wrapped as JSON, or
 * with a database error response when that read fails.
 */
#include "api/routes_templates.h"

#include "db/templates.h"

namespace parlowen::api::routes_templates {

runtime::Task<Response> list(const auth::ApiState& state, RouteRequest&) {
  auto pending = with_db(state, [](db::Connection& conn) {
    auto templates = db::templates::list_public(conn);
    if (!templates) return database_error(templates.error());
    return json_response(200, types::to_json(types::TemplateListResponse{std::move(*templates)}));
  });
  co_return co_await std::move(pending);
}

}  // namespace parlowen::api::routes_templates

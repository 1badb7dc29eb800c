#include "api/routes_templates.h"

#include "api/routes_sessions.h"
#include "api/types.h"

namespace parlowen::api::routes_templates {

namespace {

// The current row, or none when a column holds a value of another kind (a `sort_order`
// outside 32 bits among them).
std::optional<types::TemplateResponse> read_template(const db::Statement& stmt) {
  db::Row row(stmt);
  types::TemplateResponse t{row.int64(0), row.text(1), row.text(2), row.opt_text(3), row.boolean(4), row.int32(5)};
  if (row.error()) return std::nullopt;
  return t;
}

Response list_templates(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id, name, slug, description, is_default, sort_order\n"
      "             FROM summary_templates ORDER BY sort_order, id");
  if (!stmt) return internal_error(stmt.error());
  types::TemplateListResponse out;
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more && first) return internal_error(more.error());
    if (!more || !*more) break;  // a failure while stepping answers the rows so far
    if (auto t = read_template(*stmt)) out.templates.push_back(std::move(*t));
  }
  return json_response(200, types::to_json(out));
}

}  // namespace

Response internal_error(const AppError& e) {
  if (const auto* db = e.database()) return routes_sessions::internal_error(*db);
  return routes_sessions::internal_error(e);
}

runtime::Task<Response> list(const auth::ApiState& state, RouteRequest&) {
  auto conn = state.db->lock();
  if (!conn) co_return routes_sessions::lock_error();
  co_return list_templates(**conn);
}

void mount(Router& router) { router.add("GET", "/api/templates", true, list); }

}  // namespace parlowen::api::routes_templates

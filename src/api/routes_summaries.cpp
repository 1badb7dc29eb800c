#include "api/routes_summaries.h"

#include "api/routes_sessions.h"
#include "commands/summary.h"
#include "logging.h"

namespace parlowen::api::routes_summaries {

namespace {

constexpr const char* kTarget = "parlowen_lib::api::routes_summaries";

using routes_sessions::internal_error;
using routes_sessions::lock_error;

Response ok(const types::Json& body) { return json_response(200, body); }

Response one_summary(db::Connection& conn, std::int64_t id) {
  auto stmt = conn.query(
      "SELECT id, session_id, template_id, template_name, content, model_used, created_at\n"
      "             FROM summaries WHERE id = ?1",
      id);
  auto summary = stmt ? stmt->one([](db::Row& r) {
    return types::SummaryResponse{r.int64(0), r.int64(1),    r.opt_int64(2), r.text(3),
                                  r.text(4),  r.opt_text(5), r.text(6)};
  })
                      : std::unexpected(stmt.error());
  if (!summary) return error_response(404, "Summary not found");
  return ok(types::to_json(*summary));
}

bool session_exists(db::Connection& conn, std::int64_t id) {
  auto stmt = conn.query("SELECT id FROM sessions WHERE id = ?1", id);
  return stmt && stmt->one([](db::Row& r) { return r.int64(0); }).has_value();
}

runtime::Task<void> summary_job(AppHandlePtr app, std::int64_t session_id, std::int64_t template_id) {
  auto pending = commands::summary::generate_summary_inner(app, session_id, template_id);
  auto done = co_await std::move(pending);
  if (done) log::info(kTarget, "API-triggered summary {} complete for session {}", done->id, session_id);
  else log::error(kTarget, "API-triggered summary failed for session {}: {}", session_id, done.error());
}

}  // namespace

types::SummaryResponse to_response(const db::summaries::Summary& s) {
  return {s.id, s.session_id, s.template_id, s.template_name, s.content, s.model_used, s.created_at};
}

runtime::Task<Response> list(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "session_id");
  if (!id) co_return std::move(id.error());
  auto conn = state.db->lock();
  if (!conn) co_return lock_error();
  auto summaries = db::summaries::get_by_session(**conn, *id);
  if (!summaries) co_return internal_error(summaries.error());
  types::SummaryListResponse out;
  for (const auto& s : *summaries) out.summaries.push_back(to_response(s));
  co_return ok(types::to_json(out));
}

runtime::Task<Response> get(const auth::ApiState& state, RouteRequest& req) {
  auto session_id = path_id(req, "session_id");
  if (!session_id) co_return std::move(session_id.error());
  auto id = path_id(req, "summary_id");
  if (!id) co_return std::move(id.error());
  auto conn = state.db->lock();
  if (!conn) co_return lock_error();
  co_return one_summary(**conn, *id);
}

runtime::Task<Response> summarize(const auth::ApiState& state, RouteRequest& req) {
  auto session_id = path_id(req, "session_id");
  if (!session_id) co_return std::move(session_id.error());
  auto pending = read_json(req, types::read_summarize);
  auto body = co_await std::move(pending);
  if (!body) co_return std::move(body.error());
  {
    auto conn = state.db->lock();
    if (!conn) co_return lock_error();
    if (!session_exists(**conn, *session_id)) co_return error_response(404, "Session not found");
  }
  state.app->runtime().spawn(summary_job(state.app, *session_id, body->template_id));
  co_return ok(types::to_json(types::StatusMessageResponse{
      "generating", "Summary generation started. Poll GET /api/sessions/{session_id}/summaries for results."}));
}

void mount(Router& router) {
  router.add("GET", "/api/sessions/{session_id}/summaries", true, list)
      .add("GET", "/api/sessions/{session_id}/summaries/{summary_id}", true, get)
      .add("POST", "/api/sessions/{session_id}/summarize", true, summarize);
}

}  // namespace parlowen::api::routes_summaries

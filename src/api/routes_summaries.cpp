/*
 * Serves stored summaries and starts the generation of new ones. The reading routes each run one
 * query on the API connection and convert the result to JSON. The generating route checks the path
 * id, the body and the session in that order, then detaches a job and answers at once; the job
 * logs its outcome, and the client finds the new summary by asking for the list again.
 */
#include "api/routes_summaries.h"

#include "commands/summary.h"
#include "db/sessions.h"
#include "db/summaries.h"
#include "logging.h"

namespace parlowen::api::routes_summaries {

namespace {

constexpr const char* kTarget = "parlowen_lib::api::routes_summaries";

Response ok(const types::Json& body) { return json_response(200, body); }

// All parameters are values, since the handler's request and parsed body may be gone while the job
// still runs.
runtime::Task<void> summary_job(AppHandlePtr app, std::int64_t session_id, std::int64_t template_id) {
  auto pending = commands::summary::generate_summary_inner(app, session_id, template_id);
  auto done = co_await std::move(pending);
  if (done)
    log::info(kTarget, "API-triggered summary {} complete for session {}", done->id, session_id);
  else
    log::error(kTarget, "API-triggered summary failed for session {}: {}", session_id, done.error());
}

}  // namespace

runtime::Task<Response> list(const auth::ApiState& state, RouteRequest& req) {
  auto pending = with_db_at(state, req, "session_id", [](db::Connection& conn, std::int64_t id) {
    auto summaries = db::summaries::get_by_session(conn, id);
    if (!summaries) return internal_error(summaries.error());
    return ok(types::to_json(types::SummaryListResponse{types::to_responses(*summaries)}));
  });
  co_return co_await std::move(pending);
}

runtime::Task<Response> get(const auth::ApiState& state, RouteRequest& req) {
  // A malformed session id is refused here, although the lookup below uses only the summary id.
  auto session_id = path_id(req, "session_id");
  if (!session_id) co_return std::move(session_id.error());
  auto id = path_id(req, "summary_id");
  if (!id) co_return std::move(id.error());
  // The summary of that id, whichever session it belongs to.
  auto pending = with_db(state, [&](db::Connection& conn) {
    auto summary = db::summaries::get(conn, *id);
    if (!summary) return error_response(404, "Summary not found");
    return ok(types::to_json(types::to_response(*summary)));
  });
  co_return co_await std::move(pending);
}

runtime::Task<Response> summarize(const auth::ApiState& state, RouteRequest& req) {
  auto session_id = path_id(req, "session_id");
  if (!session_id) co_return std::move(session_id.error());
  auto pending = read_json(req, types::read_summarize);
  auto body = co_await std::move(pending);
  if (!body) co_return std::move(body.error());
  // The return type is spelled out because the branches return different types, a Response and
  // nullopt, which the compiler could not unify by itself.
  auto checking = with_db(state, [&](db::Connection& conn) -> std::optional<Response> {
    auto exists = db::sessions::exists(conn, *session_id);
    // A failed query and a missing session both answer 404.
    if (!exists || !*exists) return error_response(404, "Session not found");
    return std::nullopt;
  });
  auto refused = co_await std::move(checking);
  if (refused) co_return std::move(*refused);
  // The template id is passed on without a lookup here; if generation fails over it, the client
  // has already been answered and only the log tells.
  state.app->runtime().run_detached(summary_job(state.app, *session_id, body->template_id));
  co_return ok(types::to_json(types::StatusMessageResponse{
      "generating", "Summary generation started. Poll GET /api/sessions/{session_id}/summaries for results."}));
}

}  // namespace parlowen::api::routes_summaries

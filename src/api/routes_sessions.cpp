#include "api/routes_sessions.h"

#include <fmt/format.h>

#include "api/routes_summaries.h"
#include "api/routes_templates.h"
#include "commands/transcription.h"
#include "db/summaries.h"
#include "logging.h"

namespace parlowen::api::routes_sessions {

namespace {

constexpr const char* kTarget = "parlowen_lib::api::routes_sessions";

constexpr const char* kSessionColumns =
    "SELECT id, title, status, duration_seconds, audio_file_path, language, created_at, updated_at\n";

Response ok(const types::Json& body) { return json_response(200, body); }

Response not_found() { return error_response(404, "Session not found"); }

// The current row of a session query, or none when a column holds a value of another kind.
std::optional<types::SessionResponse> read_session(const db::Statement& stmt) {
  db::Row row(stmt);
  types::SessionResponse s{row.int64(0),    row.text(1),     row.text(2), row.opt_real(3),
                           row.opt_text(4), row.opt_text(5), row.text(6), row.text(7)};
  if (row.error()) return std::nullopt;
  return s;
}

types::TranscriptResponse transcript(const std::vector<db::segments::Segment>& segments) {
  types::TranscriptResponse t;
  for (const auto& s : segments) t.segments.push_back(to_response(s));
  return t;
}

// The database work of each handler, done while holding the API connection; none of it
// waits on anything.

Response list_sessions(db::Connection& conn) {
  auto stmt = conn.prepare(std::string(kSessionColumns) + "             FROM sessions ORDER BY created_at DESC");
  if (!stmt) return routes_templates::internal_error(stmt.error());
  types::SessionListResponse out;
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more && first) return routes_templates::internal_error(more.error());
    if (!more || !*more) break;  // a failure while stepping answers the rows so far
    if (auto s = read_session(*stmt)) out.sessions.push_back(std::move(*s));
  }
  return ok(types::to_json(out));
}

Response update_session(db::Connection& conn, std::int64_t id, const std::string& title) {
  auto changed = conn.execute("UPDATE sessions SET title = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", title, id);
  if (!changed) return routes_templates::internal_error(changed.error());
  if (*changed == 0) return not_found();
  auto s = query_session(conn, id);
  if (!s) return std::move(s.error());
  return ok(types::to_json(*s));
}

Response delete_session(db::Connection& conn, std::int64_t id) {
  auto deleted = conn.execute("DELETE FROM sessions WHERE id = ?1", id);
  if (!deleted) return routes_templates::internal_error(deleted.error());
  if (*deleted == 0) return not_found();
  return ok(types::to_json(types::StatusMessageResponse{"deleted", fmt::format("Session {} deleted", id)}));
}

Response context(db::Connection& conn, std::int64_t id) {
  auto session = query_session(conn, id);
  if (!session) return std::move(session.error());
  auto segments = db::segments::get_by_session(conn, id);
  if (!segments) return internal_error(segments.error());
  auto summaries = db::summaries::get_by_session(conn, id);
  if (!summaries) return internal_error(summaries.error());
  types::FullContextResponse out{std::move(*session), transcript(*segments), {}};
  for (const auto& s : *summaries) out.summaries.push_back(routes_summaries::to_response(s));
  return ok(types::to_json(out));
}

// None when the session may be transcribed now, else the refusal.
std::optional<Response> transcribe_check(db::Connection& conn, std::int64_t id) {
  auto stmt = conn.query("SELECT status, audio_file_path FROM sessions WHERE id = ?1", id);
  if (!stmt) return not_found();
  auto row = stmt->one([](db::Row& r) { return std::pair(r.text(0), r.opt_text(1)); });
  if (!row) return not_found();
  const auto& [status, audio] = *row;
  if (status == "recording" || status == "transcribing")
    return error_response(409, fmt::format("Session is currently {}", status));
  if (!audio) {
    // Its recording was deleted, or never made: the job would find nothing to read.
    log::info(kTarget, "API transcription not started for session {}: Session has no audio", id);
    return error_response(404, "Session has no audio");
  }
  return std::nullopt;
}

runtime::Task<void> transcription_job(AppHandlePtr app, std::int64_t id) {
  auto pending = commands::transcription::transcribe_session(app, id);
  auto done = co_await std::move(pending);
  if (done) log::info(kTarget, "API-triggered transcription complete for session {}", id);
  else log::error(kTarget, "API-triggered transcription failed for session {}: {}", id, done.error());
}

// Runs `work` on the locked API connection; the lock is released when it answers.
template <class F>
Response with_db(const auth::ApiState& state, F work) {
  auto conn = state.db->lock();
  if (!conn) return lock_error();
  return work(**conn);
}

}  // namespace

Response lock_error() { return error_response(500, "Lock error"); }

std::string timestamp(std::int64_t start_time_ms) {
  return fmt::format("{}:{:02}", start_time_ms / 60000, start_time_ms / 1000 % 60);
}

std::string transcript_text(const std::vector<db::segments::Segment>& segments) {
  std::string text;
  for (const auto& s : segments) {
    if (&s != &segments.front()) text += '\n';
    text += fmt::format("{} [{}]: {}", s.speaker_label.value_or("Unknown"), timestamp(s.start_time_ms), s.text);
  }
  return text;
}

types::TranscriptSegmentResponse to_response(const db::segments::Segment& s) {
  return {s.id, s.speaker_label, s.start_time_ms, s.end_time_ms, s.text, s.confidence};
}

std::expected<types::SessionResponse, Response> query_session(db::Connection& conn, std::int64_t id) {
  auto stmt = conn.query(std::string(kSessionColumns) + "         FROM sessions WHERE id = ?1", id);
  if (!stmt) return std::unexpected(not_found());
  auto more = stmt->step();
  if (!more || !*more) return std::unexpected(not_found());
  auto s = read_session(*stmt);
  if (!s) return std::unexpected(not_found());
  return std::move(*s);
}

runtime::Task<Response> list(const auth::ApiState& state, RouteRequest&) {
  co_return with_db(state, list_sessions);
}

runtime::Task<Response> get(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  co_return with_db(state, [&](db::Connection& conn) {
    auto s = query_session(conn, *id);
    return s ? ok(types::to_json(*s)) : std::move(s.error());
  });
}

runtime::Task<Response> update(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  auto pending = read_json(req, types::read_update_session);
  auto body = co_await std::move(pending);
  if (!body) co_return std::move(body.error());
  co_return with_db(state, [&](db::Connection& conn) { return update_session(conn, *id, body->title); });
}

runtime::Task<Response> remove(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  co_return with_db(state, [&](db::Connection& conn) { return delete_session(conn, *id); });
}

runtime::Task<Response> get_transcript(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  co_return with_db(state, [&](db::Connection& conn) {
    auto segments = db::segments::get_by_session(conn, *id);
    return segments ? ok(types::to_json(transcript(*segments))) : internal_error(segments.error());
  });
}

runtime::Task<Response> get_transcript_text(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  co_return with_db(state, [&](db::Connection& conn) {
    auto segments = db::segments::get_by_session(conn, *id);
    if (!segments) return internal_error(segments.error());
    return ok(types::to_json(types::TranscriptTextResponse{*id, transcript_text(*segments), segments->size()}));
  });
}

runtime::Task<Response> get_context(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  co_return with_db(state, [&](db::Connection& conn) { return context(conn, *id); });
}

runtime::Task<Response> transcribe(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  {
    auto conn = state.db->lock();
    if (!conn) co_return lock_error();
    if (auto refused = transcribe_check(**conn, *id)) co_return std::move(*refused);
  }
  state.app->runtime().spawn(transcription_job(state.app, *id));
  co_return ok(types::to_json(types::StatusMessageResponse{
      "transcribing", "Transcription queued. Poll GET /api/sessions/{id} for status."}));
}

void mount(Router& router) {
  router.add("GET", "/api/sessions", true, list)
      .add("GET", "/api/sessions/{id}", true, get)
      .add("PUT", "/api/sessions/{id}", true, update)
      .add("DELETE", "/api/sessions/{id}", true, remove)
      .add("GET", "/api/sessions/{id}/transcript", true, get_transcript)
      .add("GET", "/api/sessions/{id}/transcript/text", true, get_transcript_text)
      .add("GET", "/api/sessions/{id}/context", true, get_context)
      .add("POST", "/api/sessions/{id}/transcribe", true, transcribe);
}

}  // namespace parlowen::api::routes_sessions

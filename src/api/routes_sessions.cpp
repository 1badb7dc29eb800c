/*
 * Answers the session requests by running short database functions through with_db or with_db_at
 * and turning each outcome into a JSON body or an error response. The route handlers further down
 * mostly parse input and pick the database work, while the helpers above them decide the status
 * codes. Sessions that commands::owed reports as cancelled are dropped from the list and answer
 * 404 in the single-session and context routes. Transcription takes two steps: a check on the API
 * connection, then a detached job whose outcome reaches only the log.
 */
#include "api/routes_sessions.h"

#include <fmt/format.h>

#include "commands/owed.h"
#include "commands/transcription.h"
#include "db/sessions.h"
#include "db/summaries.h"
#include "logging.h"

namespace parlowen::api::routes_sessions {

namespace {

constexpr const char* kTarget = "parlowen_lib::api::routes_sessions";

Response ok(const types::Json& body) { return json_response(200, body); }

Response not_found() { return error_response(404, "Session not found"); }

// The database work of each handler, done while holding the API connection; none of it
// waits on anything.

Response update_session(db::Connection& conn, std::int64_t id, const std::string& title) {
  // The result has two layers: an error means the statement failed, while false means that no
  // session was renamed, which becomes the 404.
  auto changed = db::sessions::rename(conn, id, title);
  if (!changed) return database_error(changed.error());
  if (!*changed) return not_found();
  // rename only tells whether something changed, so the record is read again on the same
  // connection to answer with what is now stored.
  auto s = query_session(conn, id);
  if (!s) return std::move(s.error());
  return ok(types::to_json(*s));
}

Response delete_session(db::Connection& conn, std::int64_t id) {
  auto deleted = db::sessions::remove(conn, id);
  if (!deleted) return database_error(deleted.error());
  if (!*deleted) return not_found();
  return ok(types::to_json(types::StatusMessageResponse{"deleted", fmt::format("Session {} deleted", id)}));
}

Response context(AppHandle& app, db::Connection& conn, std::int64_t id) {
  // Asked before any query, so a cancelled session answers 404 even while its row still exists.
  if (commands::owed::cancelled(app, id)) return not_found();
  auto session = query_session(conn, id);
  if (!session) return std::move(session.error());
  auto segments = db::segments::get_by_session(conn, id);
  if (!segments) return internal_error(segments.error());
  auto summaries = db::summaries::get_by_session(conn, id);
  if (!summaries) return internal_error(summaries.error());
  return ok(types::to_json(types::FullContextResponse{
      std::move(*session), {types::to_responses(*segments)}, types::to_responses(*summaries)}));
}

// None when the session may be transcribed now, else the refusal. A row left `transcribing`
// by a run that has ended (its end not written yet) may be transcribed again.
std::optional<Response> transcribe_check(AppHandle& app, db::Connection& conn, std::int64_t id) {
  auto session = db::sessions::get_status(conn, id);
  if (!session) return not_found();
  // A recording session is busy whatever else is true; a transcribing one only while its job is
  // running. With status `transcribing` and is_running false, busy is false and the check goes on
  // to the audio path.
  const bool busy =
      session->status == db::sessions::status::kRecording ||
      (session->status == db::sessions::status::kTranscribing && commands::transcription::is_running(app, id));
  // Tested before the audio path, so a recording session answers 409 rather than 404 even if it
  // has no path.
  if (busy) return error_response(409, fmt::format("Session is currently {}", session->status));
  if (!session->audio_file_path) {
    // Its recording was deleted, or never made: the job would find nothing to read.
    log::info(kTarget, "API transcription not started for session {}: {}", id,
              commands::transcription::kSessionHasNoAudio);
    return error_response(404, commands::transcription::kSessionHasNoAudio);
  }
  return std::nullopt;
}

// Takes the application pointer and the id by value, because the request that started the job may
// be finished long before the job is.
runtime::Task<void> transcription_job(AppHandlePtr app, std::int64_t id) {
  auto pending = commands::transcription::transcribe_session(app, id);
  auto done = co_await std::move(pending);
  if (done)
    log::info(kTarget, "API-triggered transcription complete for session {}", id);
  else
    log::error(kTarget, "API-triggered transcription failed for session {}: {}", id, done.error());
}

}  // namespace

// Minutes are not folded into hours and fractions of a second are cut off: 3725000 ms gives 62
// minutes and 3725 % 60 = 5 seconds, so "62:05", and 59999 ms gives "0:59".
std::string timestamp(std::int64_t start_time_ms) {
  return fmt::format("{}:{:02}", start_time_ms / 60000, start_time_ms / 1000 % 60);
}

std::string transcript_text(const std::vector<db::segments::Segment>& segments) {
  std::string text;
  for (const auto& s : segments) {
    // Comparing addresses finds the first element by position, so equal segments cannot confuse
    // it. The break goes before each later line, which leaves none at the end; an empty list gives
    // an empty string.
    if (&s != &segments.front()) text += '\n';
    // A segment without a speaker that starts at 5000 ms reads "Unknown [0:05]: " and then its
    // text, which goes in unchanged.
    text += fmt::format("{} [{}]: {}", s.speaker_label.value_or("Unknown"), timestamp(s.start_time_ms), s.text);
  }
  return text;
}

std::expected<types::SessionResponse, Response> query_session(db::Connection& conn, std::int64_t id) {
  auto s = db::sessions::get_record(conn, id);
  if (!s) return std::unexpected(not_found());
  return std::move(*s);
}

runtime::Task<Response> list(const auth::ApiState& state, RouteRequest&) {
  auto pending = with_db(state, [&state](db::Connection& conn) {
    auto sessions = db::sessions::list_records(conn);
    if (!sessions) return database_error(sessions.error());
    // Edits the list in place, so it has to come before the list is moved into the response.
    commands::owed::hide_cancelled(*state.app, *sessions);
    return ok(types::to_json(types::SessionListResponse{std::move(*sessions)}));
  });
  co_return co_await std::move(pending);
}

runtime::Task<Response> get(const auth::ApiState& state, RouteRequest& req) {
  auto pending = with_db_at(state, req, "id", [&state](db::Connection& conn, std::int64_t id) {
    if (commands::owed::cancelled(*state.app, id)) return not_found();
    auto s = query_session(conn, id);
    return s ? ok(types::to_json(*s)) : std::move(s.error());
  });
  co_return co_await std::move(pending);
}

runtime::Task<Response> update(const auth::ApiState& state, RouteRequest& req) {
  // The id is parsed first, so a bad one is refused without reading the body.
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  auto pending = read_json(req, types::read_update_session);
  // The body is awaited before with_db is called, so a slow client does not hold the database
  // connection.
  auto body = co_await std::move(pending);
  if (!body) co_return std::move(body.error());
  // The lambda refers to id and body, which stay alive in this coroutine's frame until the await
  // below has finished.
  auto storing = with_db(state, [&](db::Connection& conn) { return update_session(conn, *id, body->title); });
  co_return co_await std::move(storing);
}

runtime::Task<Response> remove(const auth::ApiState& state, RouteRequest& req) {
  auto pending = with_db_at(state, req, "id", delete_session);
  co_return co_await std::move(pending);
}

runtime::Task<Response> get_transcript(const auth::ApiState& state, RouteRequest& req) {
  auto pending = with_db_at(state, req, "id", [](db::Connection& conn, std::int64_t id) {
    auto segments = db::segments::get_by_session(conn, id);
    if (!segments) return internal_error(segments.error());
    return ok(types::to_json(types::TranscriptResponse{types::to_responses(*segments)}));
  });
  co_return co_await std::move(pending);
}

runtime::Task<Response> get_transcript_text(const auth::ApiState& state, RouteRequest& req) {
  auto pending = with_db_at(state, req, "id", [](db::Connection& conn, std::int64_t id) {
    auto segments = db::segments::get_by_session(conn, id);
    if (!segments) return internal_error(segments.error());
    // The last value counts segments, not lines of text; with no segments the text is empty and
    // the count is 0.
    return ok(types::to_json(types::TranscriptTextResponse{id, transcript_text(*segments), segments->size()}));
  });
  co_return co_await std::move(pending);
}

runtime::Task<Response> get_context(const auth::ApiState& state, RouteRequest& req) {
  auto pending = with_db_at(state, req, "id",
                            [&state](db::Connection& conn, std::int64_t id) { return context(*state.app, conn, id); });
  co_return co_await std::move(pending);
}

runtime::Task<Response> transcribe(const auth::ApiState& state, RouteRequest& req) {
  auto id = path_id(req, "id");
  if (!id) co_return std::move(id.error());
  auto checking = with_db(state, [&](db::Connection& conn) { return transcribe_check(*state.app, conn, *id); });
  auto refused = co_await std::move(checking);
  // An empty optional means the check passed; a value is the finished refusal.
  if (refused) co_return std::move(*refused);
  // Nothing awaits the job, so the 200 below only says that it was started.
  state.app->runtime().run_detached(transcription_job(state.app, *id));
  co_return ok(types::to_json(
      types::StatusMessageResponse{"transcribing", "Transcription queued. Poll GET /api/sessions/{id} for status."}));
}

}  // namespace parlowen::api::routes_sessions

/*
 * Holds the API's routes as one static table and derives the endpoint catalogue from it. The table
 * is built on the first call of route_table() and stays unchanged after that, so references into
 * it remain valid. The catalogue walks the table and takes the rows that have a listing text, and
 * the info handler turns that into a JSON answer which it keeps. The handler is itself a row of
 * the table; this makes no circle, because building the table takes the handler's address without
 * calling it.
 */
#include "api/route_table.h"

#include "api/routes_recording.h"
#include "api/routes_sessions.h"
#include "api/routes_summaries.h"
#include "api/routes_templates.h"
#include "build_config.h"

namespace parlowen::api {

namespace {

// The first request builds the catalogue, and with it the route table if nothing has asked for
// that yet. Neither argument is read, as the answer depends on neither the state nor the request.
runtime::Task<Response> info_handler(const auth::ApiState&, RouteRequest&) {
  // The same every time: written once.
  static const Response kInfo = json_response(200, types::to_json(catalogue()));
  // The constant is copied into the answer, so the cross-origin headers that Router::handle
  // appends go to that copy and do not pile up from one request to the next.
  co_return kInfo;
}

// Builds the rows. Rows that share a path must spell it alike, placeholder name included: the
// router groups the methods of a path by comparing its text, so GET, PUT and DELETE of
// "/api/sessions/{id}" form one route, while a "{session_id}" in one of them would split it off.
// The name in braces is also the key under which a handler finds the parameter.
std::vector<RouteEntry> entries() {
  using namespace types;
  namespace recording = routes_recording;
  namespace sessions = routes_sessions;
  namespace summaries = routes_summaries;
  namespace templates = routes_templates;
  // The schema references used by several rows are made once here; those needed by a single row
  // are written in the row.
  const auto status = ref<RecordingStatusResponse>();
  const auto error = ref<ErrorResponse>();
  const auto message = ref<StatusMessageResponse>();
  const auto session = ref<SessionResponse>();
  // Stands between the 200 and any 409 of a row, which keeps the answers in ascending status.
  const Answer not_found{"404", "Not found", error};
  // Fills the description and listed columns where a row has no text. In most rows the single none
  // is the description; the info row has two, the second of which keeps it out of its own
  // catalogue. An empty body column is written {} instead, being an optional and not a pointer.
  constexpr const char* none = nullptr;
  // The operation ids are the handlers' names, made unique where two handlers of different
  // modules share one. One row a route, in RouteEntry's order: method, path, handler,
  // operation id, tag, summary, description, listed, protected, body, answers.
  // clang-format off
  return {
      {"GET", "/api/info", info_handler, "info_handler", "info", "API info and endpoint catalog.", none, none, false,
       {}, {{"200", "API information", ref<InfoResponse>()}}},
      {"POST", "/api/recording/start", recording::start, "start", "recording", "Start recording.", none,
       "Start recording", true, {}, {{"200", "Recording started", status}, {"409", "Already recording", error}}},
      {"POST", "/api/recording/stop", recording::stop, "stop", "recording", "Stop recording.", none,
       "Stop recording", true, {}, {{"200", "Recording stopped", status}, {"409", "Not recording", error}}},
      {"POST", "/api/recording/cancel", recording::cancel, "cancel", "recording",
       "Cancel and discard the current recording.", none, "Cancel & discard recording", true, {},
       {{"200", "Recording cancelled", status}, {"409", "Not recording", error}}},
      {"POST", "/api/recording/pause", recording::pause, "pause", "recording", "Pause recording.", none,
       "Pause recording", true, {},
       {{"200", "Recording paused", status}, {"409", "Not recording or already paused", error}}},
      {"POST", "/api/recording/resume", recording::resume, "resume", "recording", "Resume recording.", none,
       "Resume recording", true, {}, {{"200", "Recording resumed", status}, {"409", "Not paused", error}}},
      {"GET", "/api/recording/status", recording::status, "status", "recording", "Get current recording status.", none,
       "Get recording status", true, {}, {{"200", "Current recording status", status}}},
      {"GET", "/api/sessions", sessions::list, "list_sessions", "sessions", "List all sessions.", none,
       "List all sessions", true, {}, {{"200", "Session list", ref<SessionListResponse>()}}},
      {"GET", "/api/sessions/{id}", sessions::get, "get_session", "sessions", "Get session details.", none,
       "Get session details", true, {}, {{"200", "Session details", session}, not_found}},
      {"PUT", "/api/sessions/{id}", sessions::update, "update", "sessions", "Rename a session.", none,
       "Rename session", true, ref<UpdateSessionRequest>(), {{"200", "Session updated", session}, not_found}},
      {"DELETE", "/api/sessions/{id}", sessions::remove, "delete", "sessions",
       "Delete a session (cascades to segments and summaries).", none, "Delete session", true, {},
       {{"200", "Session deleted", message}, not_found}},
      {"GET", "/api/sessions/{id}/transcript", sessions::get_transcript, "get_transcript", "sessions",
       "Get transcript segments (JSON).", none, "Get transcript segments (JSON)", true, {},
       {{"200", "Transcript segments", ref<TranscriptResponse>()}}},
      {"GET", "/api/sessions/{id}/transcript/text", sessions::get_transcript_text, "get_transcript_text", "sessions",
       "Get transcript as plain text for AI consumption.",
       R"(Format: `Speaker A [0:01]: Hello\nSpeaker B [0:05]: Hi there`)", "Get transcript (plain text)", true, {},
       {{"200", "Plain text transcript", ref<TranscriptTextResponse>()}}},
      {"GET", "/api/sessions/{id}/context", sessions::get_context, "get_context", "sessions",
       "Get full context: session + transcript + summaries in one response.", none,
       "Full session + transcript + summaries", true, {},
       {{"200", "Full context", ref<FullContextResponse>()}, not_found}},
      {"POST", "/api/sessions/{id}/transcribe", sessions::transcribe, "transcribe", "sessions",
       "Queue transcription for a session.", none, "Queue transcription", true, {},
       {{"200", "Transcription queued", message}, not_found, {"409", "Session busy", error}}},
      {"GET", "/api/sessions/{session_id}/summaries", summaries::list, "list_summaries", "summaries",
       "List summaries for a session.", none, "List summaries for session", true, {},
       {{"200", "Summary list", ref<SummaryListResponse>()}}},
      {"GET", "/api/sessions/{session_id}/summaries/{summary_id}", summaries::get, "get_summary", "summaries",
       "Get a single summary.", none, "Get single summary", true, {},
       {{"200", "Summary details", ref<SummaryResponse>()}, not_found}},
      {"POST", "/api/sessions/{session_id}/summarize", summaries::summarize, "summarize", "summaries",
       "Trigger summary generation for a session.", none, "Trigger summary generation", true,
       ref<SummarizeRequest>(), {{"200", "Summarization started", message}, not_found}},
      {"GET", "/api/templates", templates::list, "list_templates", "templates",
       "List summary templates (id, name, slug, description; excludes system_prompt).", none,
       "List summary templates", true, {}, {{"200", "Template list", ref<TemplateListResponse>()}}},
  };
  // clang-format on
}

}  // namespace

const std::vector<RouteEntry>& route_table() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // until the rows are complete.
  static const std::vector<RouteEntry> kTable = entries();
  return kTable;
}

// Here the listed text serves as both switch and content: a null pointer skips the row, any other
// value becomes the endpoint's description. The row of GET /api/sessions yields the method, the
// path, "List all sessions" and true for protected.
types::InfoResponse catalogue() {
  // The endpoint list starts empty and is filled by the loop below.
  types::InfoResponse info{"Parlowen API", build_config::kVersion, "/", {}};
  for (const auto& r : route_table())
    if (r.listed) info.endpoints.push_back({r.method, r.path, r.listed, r.protected_route});
  return info;
}

}  // namespace parlowen::api

#include "api/api_doc.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/auth.h"
#include "build_config.h"

namespace parlowen::api::server {

namespace {

using types::Json;
using types::NamedSchema;

// A schema an operation refers to: its name, and the schemas it brings along.
struct SchemaRef {
  std::string name;
  std::vector<NamedSchema> (*provide)();
};

template <class T>
SchemaRef ref() {
  return {types::schema_name<T>(), &types::schemas<T>};
}

struct Param {
  const char* name;
  const char* description;
};

struct Answer {
  const char* status;
  const char* description;
  SchemaRef schema;
};

struct Operation {
  const char* method;  // lower case, as the path item keys it
  const char* path;
  const char* id;
  const char* tag;
  const char* summary;
  std::optional<const char*> description;
  std::vector<Param> params;
  std::optional<SchemaRef> body;
  std::vector<Answer> answers;  // ascending status
  bool secured = true;
};

const Param kId{"id", "Session ID"};
const Param kSessionId{"session_id", "Session ID"};
const Param kSummaryId{"summary_id", "Summary ID"};

// In the order the document adds them. The ids are the handlers' names, made unique where
// two handlers of different modules share one.
std::vector<Operation> operations() {
  using namespace types;
  const auto status = ref<RecordingStatusResponse>();
  const auto error = ref<ErrorResponse>();
  const auto message = ref<StatusMessageResponse>();
  const auto session = ref<SessionResponse>();
  const Answer not_found{"404", "Not found", error};
  return {
      {"get", "/api/info", "info_handler", "info", "API info and endpoint catalog.", {}, {}, {},
       {{"200", "API information", ref<InfoResponse>()}}, false},
      {"post", "/api/recording/start", "start", "recording", "Start recording.", {}, {}, {},
       {{"200", "Recording started", status}, {"409", "Already recording", error}}},
      {"post", "/api/recording/stop", "stop", "recording", "Stop recording.", {}, {}, {},
       {{"200", "Recording stopped", status}, {"409", "Not recording", error}}},
      {"post", "/api/recording/cancel", "cancel", "recording", "Cancel and discard the current recording.", {}, {}, {},
       {{"200", "Recording cancelled", status}, {"409", "Not recording", error}}},
      {"post", "/api/recording/pause", "pause", "recording", "Pause recording.", {}, {}, {},
       {{"200", "Recording paused", status}, {"409", "Not recording or already paused", error}}},
      {"post", "/api/recording/resume", "resume", "recording", "Resume recording.", {}, {}, {},
       {{"200", "Recording resumed", status}, {"409", "Not paused", error}}},
      {"get", "/api/recording/status", "status", "recording", "Get current recording status.", {}, {}, {},
       {{"200", "Current recording status", status}}},
      {"get", "/api/sessions", "list_sessions", "sessions", "List all sessions.", {}, {}, {},
       {{"200", "Session list", ref<SessionListResponse>()}}},
      {"get", "/api/sessions/{id}", "get_session", "sessions", "Get session details.", {}, {kId}, {},
       {{"200", "Session details", session}, not_found}},
      {"put", "/api/sessions/{id}", "update", "sessions", "Rename a session.", {}, {kId}, ref<UpdateSessionRequest>(),
       {{"200", "Session updated", session}, not_found}},
      {"delete", "/api/sessions/{id}", "delete", "sessions", "Delete a session (cascades to segments and summaries).", {},
       {kId}, {}, {{"200", "Session deleted", message}, not_found}},
      {"get", "/api/sessions/{id}/transcript", "get_transcript", "sessions", "Get transcript segments (JSON).", {}, {kId},
       {}, {{"200", "Transcript segments", ref<TranscriptResponse>()}}},
      {"get", "/api/sessions/{id}/transcript/text", "get_transcript_text", "sessions",
       "Get transcript as plain text for AI consumption.",
       R"(Format: `Speaker A [0:01]: Hello\nSpeaker B [0:05]: Hi there`)", {kId}, {},
       {{"200", "Plain text transcript", ref<TranscriptTextResponse>()}}},
      {"get", "/api/sessions/{id}/context", "get_context", "sessions",
       "Get full context: session + transcript + summaries in one response.", {}, {kId}, {},
       {{"200", "Full context", ref<FullContextResponse>()}, not_found}},
      {"post", "/api/sessions/{id}/transcribe", "transcribe", "sessions", "Queue transcription for a session.", {}, {kId},
       {}, {{"200", "Transcription queued", message}, not_found, {"409", "Session busy", error}}},
      {"get", "/api/sessions/{session_id}/summaries", "list_summaries", "summaries", "List summaries for a session.", {},
       {kSessionId}, {}, {{"200", "Summary list", ref<SummaryListResponse>()}}},
      {"get", "/api/sessions/{session_id}/summaries/{summary_id}", "get_summary", "summaries", "Get a single summary.",
       {}, {kSessionId, kSummaryId}, {}, {{"200", "Summary details", ref<SummaryResponse>()}, not_found}},
      {"post", "/api/sessions/{session_id}/summarize", "summarize", "summaries",
       "Trigger summary generation for a session.", {}, {kSessionId}, ref<SummarizeRequest>(),
       {{"200", "Summarization started", message}, not_found}},
      {"get", "/api/templates", "list_templates", "templates",
       "List summary templates (id, name, slug, description; excludes system_prompt).", {}, {}, {},
       {{"200", "Template list", ref<TemplateListResponse>()}}},
  };
}

Json json_content(const std::string& schema) {
  Json ref;
  ref["$ref"] = "#/components/schemas/" + schema;
  Json media;
  media["schema"] = std::move(ref);
  Json content;
  content["application/json"] = std::move(media);
  return content;
}

Json operation_object(const Operation& op) {
  Json j;
  j["tags"] = Json::array({op.tag});
  j["summary"] = op.summary;
  if (op.description) j["description"] = *op.description;
  j["operationId"] = op.id;
  if (!op.params.empty()) {
    Json params = Json::array();
    for (const auto& p : op.params) {
      Json param;
      param["name"] = p.name;
      param["in"] = "path";
      param["description"] = p.description;
      param["required"] = true;
      param["schema"] = Json{{"type", "integer"}, {"format", "int64"}};
      params.push_back(std::move(param));
    }
    j["parameters"] = std::move(params);
  }
  if (op.body) {
    Json body;
    body["content"] = json_content(op.body->name);
    body["required"] = true;
    j["requestBody"] = std::move(body);
  }
  Json responses = Json::object();
  for (const auto& a : op.answers) {
    Json r;
    r["description"] = a.description;
    r["content"] = json_content(a.schema.name);
    responses[a.status] = std::move(r);
  }
  j["responses"] = std::move(responses);
  if (op.secured) j["security"] = Json::array({Json{{"bearer", Json::array()}}});
  return j;
}

int method_rank(const std::string& method) {
  static const char* const kOrder[] = {"get", "put", "post", "delete"};
  for (int i = 0; i < 4; ++i)
    if (method == kOrder[i]) return i;
  return 4;
}

template <class T>
void add(std::map<std::string, Json>& components) {
  for (auto& s : types::schemas<T>()) components[s.name] = std::move(s.schema);
}

}  // namespace

Json ApiDoc::openapi() {
  Json doc;
  doc["openapi"] = "3.1.0";
  Json info;
  info["title"] = "Parlowen API";
  info["description"] = "Local HTTP API for Parlowen \u2014 meeting transcription and summarization. Runs on localhost only.";
  info["license"] = Json{{"name", ""}};
  info["version"] = build_config::kVersion;
  doc["info"] = std::move(info);

  // Paths in byte order; within a path item get, put, post, delete.
  const auto ops = operations();
  std::map<std::string, std::vector<std::pair<std::string, Json>>> items;
  for (const auto& op : ops) {
    auto& item = items[op.path];
    auto at = item.begin();
    while (at != item.end() && method_rank(at->first) <= method_rank(op.method)) ++at;
    item.emplace(at, op.method, operation_object(op));
  }
  Json paths = Json::object();
  for (auto& [path, methods] : items) {
    Json item = Json::object();
    for (auto& [method, op] : methods) item[method] = std::move(op);
    paths[path] = std::move(item);
  }
  doc["paths"] = std::move(paths);

  std::map<std::string, Json> components;
  using namespace types;
  add<EndpointInfo>(components);
  add<InfoResponse>(components);
  add<ErrorResponse>(components);
  add<SessionResponse>(components);
  add<SessionListResponse>(components);
  add<UpdateSessionRequest>(components);
  add<TranscriptSegmentResponse>(components);
  add<TranscriptResponse>(components);
  add<TranscriptTextResponse>(components);
  add<SummaryResponse>(components);
  add<FullContextResponse>(components);
  add<SummaryListResponse>(components);
  add<SummarizeRequest>(components);
  add<TemplateResponse>(components);
  add<TemplateListResponse>(components);
  add<StatusMessageResponse>(components);
  add<RecordingStatusResponse>(components);
  // What the operations refer to (the same names).
  for (const auto& op : ops) {
    std::vector<const SchemaRef*> refs;
    if (op.body) refs.push_back(&*op.body);
    for (const auto& a : op.answers) refs.push_back(&a.schema);
    for (const auto* r : refs)
      for (auto& s : r->provide()) components[s.name] = std::move(s.schema);
  }
  Json schemas = Json::object();
  for (auto& [name, schema] : components) schemas[name] = std::move(schema);
  doc["components"]["schemas"] = std::move(schemas);

  doc["tags"] = Json::array({
      Json{{"name", "info"}, {"description", "API information"}},
      Json{{"name", "recording"}, {"description", "Recording control"}},
      Json{{"name", "sessions"}, {"description", "Session management"}},
      Json{{"name", "summaries"}, {"description", "Summary management"}},
      Json{{"name", "templates"}, {"description", "Summary templates"}},
  });
  SecurityAddon{}.modify(doc);
  return doc;
}

void SecurityAddon::modify(Json& doc) const {
  if (!doc.contains("components")) doc["components"] = Json::object();
  Json scheme;
  scheme["type"] = "http";
  scheme["scheme"] = "bearer";
  scheme["bearerFormat"] = "token";
  scheme["description"] = std::string("Bearer token from Settings. Include as: Authorization: Bearer ") +
                          auth::kTokenPrefix + "...";
  doc["components"]["securitySchemes"]["bearer"] = std::move(scheme);
}

}  // namespace parlowen::api::server

#include "api/types.h"

#include <algorithm>
#include <cctype>

#include "json_util.h"

namespace parlowen::api::types {

using json_util::array;
using json_util::f64;
using json_util::optional;
using json_util::optional_f64;

Json to_json(const EndpointInfo& v) {
  Json j;
  j["method"] = v.method;
  j["path"] = v.path;
  j["description"] = v.description;
  j["auth"] = v.auth;
  return j;
}

Json to_json(const InfoResponse& v) {
  Json j;
  j["name"] = v.name;
  j["version"] = v.version;
  j["docs_url"] = v.docs_url;
  j["endpoints"] = array(v.endpoints);
  return j;
}

Json to_json(const ErrorResponse& v) {
  Json j;
  j["error"] = v.error;
  return j;
}

Json to_json(const SessionResponse& v) {
  Json j;
  j["id"] = v.id;
  j["title"] = v.title;
  j["status"] = v.status;
  j["duration_seconds"] = optional_f64(v.duration_seconds);
  j["audio_file_path"] = optional(v.audio_file_path);
  j["language"] = optional(v.language);
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
  return j;
}

Json to_json(const SessionListResponse& v) {
  Json j;
  j["sessions"] = array(v.sessions);
  return j;
}

Json to_json(const UpdateSessionRequest& v) {
  Json j;
  j["title"] = v.title;
  return j;
}

Json to_json(const TranscriptSegmentResponse& v) {
  Json j;
  j["id"] = v.id;
  j["speaker_label"] = optional(v.speaker_label);
  j["start_time_ms"] = v.start_time_ms;
  j["end_time_ms"] = v.end_time_ms;
  j["text"] = v.text;
  j["confidence"] = optional_f64(v.confidence);
  return j;
}

Json to_json(const TranscriptResponse& v) {
  Json j;
  j["segments"] = array(v.segments);
  return j;
}

Json to_json(const TranscriptTextResponse& v) {
  Json j;
  j["session_id"] = v.session_id;
  j["text"] = v.text;
  j["segment_count"] = v.segment_count;
  return j;
}

Json to_json(const SummaryResponse& v) {
  Json j;
  j["id"] = v.id;
  j["session_id"] = v.session_id;
  j["template_id"] = optional(v.template_id);
  j["template_name"] = v.template_name;
  j["content"] = v.content;
  j["model_used"] = optional(v.model_used);
  j["created_at"] = v.created_at;
  return j;
}

Json to_json(const FullContextResponse& v) {
  Json j;
  j["session"] = to_json(v.session);
  j["transcript"] = to_json(v.transcript);
  j["summaries"] = array(v.summaries);
  return j;
}

Json to_json(const SummaryListResponse& v) {
  Json j;
  j["summaries"] = array(v.summaries);
  return j;
}

Json to_json(const SummarizeRequest& v) {
  Json j;
  j["template_id"] = v.template_id;
  return j;
}

Json to_json(const TemplateResponse& v) {
  Json j;
  j["id"] = v.id;
  j["name"] = v.name;
  j["slug"] = v.slug;
  j["description"] = optional(v.description);
  j["is_default"] = v.is_default;
  j["sort_order"] = v.sort_order;
  return j;
}

Json to_json(const TemplateListResponse& v) {
  Json j;
  j["templates"] = array(v.templates);
  return j;
}

Json to_json(const StatusMessageResponse& v) {
  Json j;
  j["status"] = v.status;
  j["message"] = v.message;
  return j;
}

Json to_json(const RecordingStatusResponse& v) {
  Json j;
  j["is_recording"] = v.is_recording;
  j["is_paused"] = v.is_paused;
  j["duration_seconds"] = f64(v.duration_seconds);
  j["session_id"] = optional(v.session_id);
  return j;
}

namespace {

// One property of an object schema; optional ones may be null and are not required.
struct Prop {
  const char* name;
  Json schema;
  bool optional = false;
};

Json scalar(const char* type, const char* format = nullptr) {
  Json j;
  j["type"] = type;
  if (format) j["format"] = format;
  return j;
}

const Json kInt64 = scalar("integer", "int64");
const Json kInt32 = scalar("integer", "int32");
const Json kDouble = scalar("number", "double");
const Json kString = scalar("string");
const Json kBoolean = scalar("boolean");

Json schema_ref(const std::string& name) {
  Json j;
  j["$ref"] = "#/components/schemas/" + name;
  return j;
}

template <class T>
Json ref() {
  return schema_ref(schema_name<T>());
}

template <class T>
Json array_of() {
  Json j;
  j["type"] = "array";
  j["items"] = ref<T>();
  return j;
}

Json count() {
  Json j;
  j["type"] = "integer";
  j["minimum"] = 0;
  return j;
}

// An object schema: `required` in field order, the properties sorted by name.
NamedSchema object(const char* name, std::vector<Prop> props) {
  Json required = Json::array();
  for (auto& p : props) {
    if (p.optional) {
      p.schema["type"] = Json::array({p.schema["type"], "null"});
    } else {
      required.push_back(p.name);
    }
  }
  std::sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return std::string_view(a.name) < b.name; });
  Json properties = Json::object();
  for (auto& p : props) properties[p.name] = std::move(p.schema);
  Json j;
  j["type"] = "object";
  j["required"] = std::move(required);
  j["properties"] = std::move(properties);
  return {name, std::move(j)};
}

// A schema followed by the schemas of the types it refers to.
template <class... Refs>
std::vector<NamedSchema> with(NamedSchema own, std::vector<Refs>... referred) {
  std::vector<NamedSchema> out{std::move(own)};
  (out.insert(out.end(), std::make_move_iterator(referred.begin()), std::make_move_iterator(referred.end())), ...);
  return out;
}

}  // namespace

template <>
std::vector<NamedSchema> schemas<EndpointInfo>() {
  return with(object("EndpointInfo",
                     {{"method", kString}, {"path", kString}, {"description", kString}, {"auth", kBoolean}}));
}

template <>
std::vector<NamedSchema> schemas<InfoResponse>() {
  return with(object("InfoResponse", {{"name", kString},
                                      {"version", kString},
                                      {"docs_url", kString},
                                      {"endpoints", array_of<EndpointInfo>()}}),
              schemas<EndpointInfo>());
}

template <>
std::vector<NamedSchema> schemas<ErrorResponse>() {
  return with(object("ErrorResponse", {{"error", kString}}));
}

template <>
std::vector<NamedSchema> schemas<SessionResponse>() {
  return with(object("SessionResponse", {{"id", kInt64},
                                         {"title", kString},
                                         {"status", kString},
                                         {"duration_seconds", kDouble, true},
                                         {"audio_file_path", kString, true},
                                         {"language", kString, true},
                                         {"created_at", kString},
                                         {"updated_at", kString}}));
}

template <>
std::vector<NamedSchema> schemas<SessionListResponse>() {
  return with(object("SessionListResponse", {{"sessions", array_of<SessionResponse>()}}), schemas<SessionResponse>());
}

template <>
std::vector<NamedSchema> schemas<UpdateSessionRequest>() {
  return with(object("UpdateSessionRequest", {{"title", kString}}));
}

template <>
std::vector<NamedSchema> schemas<TranscriptSegmentResponse>() {
  return with(object("TranscriptSegmentResponse", {{"id", kInt64},
                                                   {"speaker_label", kString, true},
                                                   {"start_time_ms", kInt64},
                                                   {"end_time_ms", kInt64},
                                                   {"text", kString},
                                                   {"confidence", kDouble, true}}));
}

template <>
std::vector<NamedSchema> schemas<TranscriptResponse>() {
  return with(object("TranscriptResponse", {{"segments", array_of<TranscriptSegmentResponse>()}}),
              schemas<TranscriptSegmentResponse>());
}

template <>
std::vector<NamedSchema> schemas<TranscriptTextResponse>() {
  return with(object("TranscriptTextResponse", {{"session_id", kInt64}, {"text", kString}, {"segment_count", count()}}));
}

template <>
std::vector<NamedSchema> schemas<SummaryResponse>() {
  return with(object("SummaryResponse", {{"id", kInt64},
                                         {"session_id", kInt64},
                                         {"template_id", kInt64, true},
                                         {"template_name", kString},
                                         {"content", kString},
                                         {"model_used", kString, true},
                                         {"created_at", kString}}));
}

template <>
std::vector<NamedSchema> schemas<FullContextResponse>() {
  return with(object("FullContextResponse", {{"session", ref<SessionResponse>()},
                                             {"transcript", ref<TranscriptResponse>()},
                                             {"summaries", array_of<SummaryResponse>()}}),
              schemas<SessionResponse>(), schemas<TranscriptResponse>(), schemas<SummaryResponse>());
}

template <>
std::vector<NamedSchema> schemas<SummaryListResponse>() {
  return with(object("SummaryListResponse", {{"summaries", array_of<SummaryResponse>()}}), schemas<SummaryResponse>());
}

template <>
std::vector<NamedSchema> schemas<SummarizeRequest>() {
  return with(object("SummarizeRequest", {{"template_id", kInt64}}));
}

template <>
std::vector<NamedSchema> schemas<TemplateResponse>() {
  return with(object("TemplateResponse", {{"id", kInt64},
                                          {"name", kString},
                                          {"slug", kString},
                                          {"description", kString, true},
                                          {"is_default", kBoolean},
                                          {"sort_order", kInt32}}));
}

template <>
std::vector<NamedSchema> schemas<TemplateListResponse>() {
  return with(object("TemplateListResponse", {{"templates", array_of<TemplateResponse>()}}), schemas<TemplateResponse>());
}

template <>
std::vector<NamedSchema> schemas<StatusMessageResponse>() {
  return with(object("StatusMessageResponse", {{"status", kString}, {"message", kString}}));
}

template <>
std::vector<NamedSchema> schemas<RecordingStatusResponse>() {
  return with(object("RecordingStatusResponse", {{"is_recording", kBoolean},
                                                 {"is_paused", kBoolean},
                                                 {"duration_seconds", kDouble},
                                                 {"session_id", kInt64, true}}));
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

BodyRefusal shape_fault(const std::string& description) {
  return {422, "Failed to deserialize the JSON body into the target type: " + description};
}

// What a value is, in the words of the shape faults.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + json_util::dump(Json(v.get<std::string>()));
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

enum class Kind { Text, Int64 };

// A record of one field, read from an object (unknown keys skipped, the field given twice
// refused) or from a one-element array holding the field's value.
std::expected<nlohmann::json, BodyRefusal> read_field(std::string_view body, const char* record, const char* field,
                                                      Kind kind) {
  int seen = 0;
  // Keys of the top-level object arrive at depth 1; nlohmann's tree would keep the last of
  // two equal keys silently.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == field)
      ++seen;
    return true;
  };
  auto parsed = json_util::parse_bounded(body, watch);
  if (!parsed) return std::unexpected(BodyRefusal{400, "Failed to parse the request body as JSON: " + parsed.error()});
  const nlohmann::json& doc = *parsed;
  const std::string expected = std::string("struct ") + record;
  nlohmann::json value;
  if (doc.is_object()) {
    if (seen > 1) return std::unexpected(shape_fault(std::string(field) + ": duplicate field `" + field + "`"));
    auto it = doc.find(field);
    if (it == doc.end()) return std::unexpected(shape_fault(std::string("missing field `") + field + "`"));
    value = *it;
  } else if (doc.is_array()) {
    if (doc.size() != 1)
      return std::unexpected(
          shape_fault("invalid length " + std::to_string(doc.size()) + ", expected " + expected + " with 1 element"));
    value = doc[0];
  } else {
    return std::unexpected(shape_fault("invalid type: " + describe(doc) + ", expected " + expected));
  }
  const std::string at = std::string(field) + ": ";
  if (kind == Kind::Text) {
    if (!value.is_string()) return std::unexpected(shape_fault(at + "invalid type: " + describe(value) + ", expected a string"));
  } else {
    if (value.is_number_unsigned() && !json_util::int64_value(value))
      return std::unexpected(shape_fault(at + "invalid value: " + describe(value) + ", expected i64"));
    if (!json_util::int64_value(value))
      return std::unexpected(shape_fault(at + "invalid type: " + describe(value) + ", expected i64"));
  }
  return value;
}

}  // namespace

std::optional<BodyRefusal> check_content_type(std::optional<std::string_view> content_type) {
  const BodyRefusal refusal{415, "Expected request with `Content-Type: application/json`"};
  if (!content_type) return refusal;
  std::string_view essence = *content_type;
  if (auto semi = essence.find(';'); semi != std::string_view::npos) essence = essence.substr(0, semi);
  const std::string mime = lower(trim(essence));
  if (mime == "application/json") return std::nullopt;
  if (mime.starts_with("application/") && mime.ends_with("+json") && mime.size() > std::string_view("application/+json").size())
    return std::nullopt;
  return refusal;
}

BodyRefusal too_long() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

BodyRefusal broken_off(std::string_view cause) {
  return {400, "Failed to buffer the request body: " + std::string(cause)};
}

std::optional<BodyRefusal> check_length(std::optional<std::uint64_t> content_length) {
  if (content_length && *content_length > kBodyLimit) return too_long();
  return std::nullopt;
}

std::expected<UpdateSessionRequest, BodyRefusal> read_update_session(std::string_view body) {
  auto v = read_field(body, "UpdateSessionRequest", "title", Kind::Text);
  if (!v) return std::unexpected(std::move(v.error()));
  return UpdateSessionRequest{v->get<std::string>()};
}

std::expected<SummarizeRequest, BodyRefusal> read_summarize(std::string_view body) {
  auto v = read_field(body, "SummarizeRequest", "template_id", Kind::Int64);
  if (!v) return std::unexpected(std::move(v.error()));
  return SummarizeRequest{*json_util::int64_value(*v)};
}

}  // namespace parlowen::api::types

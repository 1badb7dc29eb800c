/*
 * Turns stored rows into the API's answers, builds the nodes of its JSON schemas and reads the
 * one-field request bodies. A body is refused in stages: the content type and the declared length
 * can be judged before its bytes are read, then read_field parses the text, finds the field and
 * checks its type, and read_one_field puts the value into the record. Each stage hands back its
 * refusal as a BodyRefusal, a status with plain text.
 */
#include "api/types.h"

#include <algorithm>
#include <cctype>

#include "db/segments.h"
#include "db/summaries.h"
#include "json_util.h"

namespace parlowen::api::types {

namespace detail {

Json scalar(const char* type, const char* format) {
  Json j;
  j["type"] = type;
  if (format) j["format"] = format;
  return j;
}

Json reference(const char* name) {
  Json j;
  j["$ref"] = std::string("#/components/schemas/") + name;
  return j;
}

// `nullable` runs parallel to `properties` and must be at least as long. `required` is filled
// before the sort, which would break that pairing, so it keeps the given order while the
// properties go in by name. Given "b" required and then "a" nullable, the result requires ["b"]
// and lists a, b.
Json object(std::vector<std::pair<const char*, Json>> properties, const std::vector<bool>& nullable) {
  Json required = Json::array();
  for (std::size_t i = 0; i < properties.size(); ++i)
    if (!nullable[i]) required.push_back(properties[i].first);
  // Compared as text: the names are plain pointers, whose own order would be that of their
  // addresses.
  std::sort(properties.begin(), properties.end(),
            [](const auto& a, const auto& b) { return std::string_view(a.first) < b.first; });
  Json by_name = Json::object();
  for (auto& [name, schema] : properties) by_name[name] = std::move(schema);
  Json j;
  j["type"] = "object";
  j["required"] = std::move(required);
  j["properties"] = std::move(by_name);
  return j;
}

}  // namespace detail

// Filled by position, so the values must follow the declaration order of
// TranscriptSegmentResponse; swapping two of one type, such as the start and end times, would
// still compile.
TranscriptSegmentResponse to_response(const db::segments::Segment& s) {
  return {s.id, s.speaker_label, s.start_time_ms, s.end_time_ms, s.text, s.confidence};
}

SummaryResponse to_response(const db::summaries::Summary& s) {
  return {s.id, s.session_id, s.template_id, s.template_name, s.content, s.model_used, s.created_at};
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for a negative char, so each byte goes through unsigned char first.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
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
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + json_util::dump(Json(v.get<std::string>()));
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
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
    // True keeps the value: the callback only counts and drops nothing from the tree.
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
  // Both forms share the checks from here on, and both name the field: {"title": 5} and [5] alike
  // end in "title: invalid type: integer `5`, expected a string".
  const std::string at = std::string(field) + ": ";
  if (kind == Kind::Text) {
    if (!value.is_string())
      return std::unexpected(shape_fault(at + "invalid type: " + describe(value) + ", expected a string"));
  } else {
    // A whole number past the signed range, such as 9223372036854775808, has the right type but
    // does not fit. It is caught first, as the check below would call it a wrong type.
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
  // The size test demands a name before the plus: "application/+json" has 17 characters and is
  // refused, "application/a+json" has 18 and passes.
  if (mime.starts_with("application/") && mime.ends_with("+json") &&
      mime.size() > std::string_view("application/+json").size())
    return std::nullopt;
  return refusal;
}

BodyRefusal too_long() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

BodyRefusal broken_off(std::string_view cause) {
  return {400, "Failed to buffer the request body: " + std::string(cause)};
}

// Exactly 2097152 bytes still pass. An undeclared length passes too, so this check alone does not
// bound the body; the limit has to be kept while reading as well.
std::optional<BodyRefusal> check_length(std::optional<std::uint64_t> content_length) {
  if (content_length && *content_length > kBodyLimit) return too_long();
  return std::nullopt;
}

namespace {

// A record of one text or 64-bit integer field, by its field list.
template <RestRecord T>
std::expected<T, BodyRefusal> read_one_field(std::string_view body) {
  static_assert(std::tuple_size_v<decltype(kRecord<T>.fields)> == 1);
  const auto& f = std::get<0>(kRecord<T>.fields);
  using M = detail::member_type<decltype(f)>;
  // Kind knows only these two types; without this check the next line would take a member of
  // another type for Int64.
  static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::int64_t>);
  constexpr Kind kind = std::is_same_v<M, std::string> ? Kind::Text : Kind::Int64;
  auto v = read_field(body, schema_name<T>(), f.key, kind);
  if (!v) return std::unexpected(std::move(v.error()));
  T record;
  if constexpr (kind == Kind::Text) {
    record.*(f.member) = v->template get<std::string>();
  } else {
    // Dereferenced without a test, because read_field answers an Int64 value only after
    // int64_value has accepted it.
    record.*(f.member) = *json_util::int64_value(*v);
  }
  return record;
}

}  // namespace

std::expected<UpdateSessionRequest, BodyRefusal> read_update_session(std::string_view body) {
  return read_one_field<UpdateSessionRequest>(body);
}

std::expected<SummarizeRequest, BodyRefusal> read_summarize(std::string_view body) {
  return read_one_field<SummarizeRequest>(body);
}

}  // namespace parlowen::api::types

#pragma once

// The JSON bodies of the local HTTP API: what the routes answer and the two request bodies
// they read. Every writer puts all keys, in a fixed order; an absent value is null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlowen::api::types {

using Json = nlohmann::ordered_json;

struct EndpointInfo {
  std::string method;
  std::string path;
  std::string description;
  bool auth = true;
};

struct InfoResponse {
  std::string name;
  std::string version;
  std::string docs_url;
  std::vector<EndpointInfo> endpoints;
};

struct ErrorResponse {
  std::string error;
};

struct SessionResponse {
  std::int64_t id = 0;
  std::string title;
  std::string status;
  std::optional<double> duration_seconds;
  std::optional<std::string> audio_file_path;
  std::optional<std::string> language;
  std::string created_at;
  std::string updated_at;
};

struct SessionListResponse {
  std::vector<SessionResponse> sessions;
};

struct UpdateSessionRequest {
  std::string title;
};

struct TranscriptSegmentResponse {
  std::int64_t id = 0;
  std::optional<std::string> speaker_label;
  std::int64_t start_time_ms = 0;
  std::int64_t end_time_ms = 0;
  std::string text;
  std::optional<double> confidence;
};

struct TranscriptResponse {
  std::vector<TranscriptSegmentResponse> segments;
};

struct TranscriptTextResponse {
  std::int64_t session_id = 0;
  std::string text;
  std::uint64_t segment_count = 0;
};

struct SummaryResponse {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::optional<std::int64_t> template_id;
  std::string template_name;
  std::string content;
  std::optional<std::string> model_used;
  std::string created_at;
};

struct FullContextResponse {
  SessionResponse session;
  TranscriptResponse transcript;
  std::vector<SummaryResponse> summaries;
};

struct SummaryListResponse {
  std::vector<SummaryResponse> summaries;
};

struct SummarizeRequest {
  std::int64_t template_id = 0;
};

struct TemplateResponse {
  std::int64_t id = 0;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  bool is_default = false;
  std::int32_t sort_order = 0;
};

struct TemplateListResponse {
  std::vector<TemplateResponse> templates;
};

struct StatusMessageResponse {
  std::string status;
  std::string message;
};

struct RecordingStatusResponse {
  bool is_recording = false;
  bool is_paused = false;
  double duration_seconds = 0;
  std::optional<std::int64_t> session_id;
};

Json to_json(const EndpointInfo& v);
Json to_json(const InfoResponse& v);
Json to_json(const ErrorResponse& v);
Json to_json(const SessionResponse& v);
Json to_json(const SessionListResponse& v);
Json to_json(const UpdateSessionRequest& v);
Json to_json(const TranscriptSegmentResponse& v);
Json to_json(const TranscriptResponse& v);
Json to_json(const TranscriptTextResponse& v);
Json to_json(const SummaryResponse& v);
Json to_json(const FullContextResponse& v);
Json to_json(const SummaryListResponse& v);
Json to_json(const SummarizeRequest& v);
Json to_json(const TemplateResponse& v);
Json to_json(const TemplateListResponse& v);
Json to_json(const StatusMessageResponse& v);
Json to_json(const RecordingStatusResponse& v);

// The OpenAPI schema of a type, registered under the type's name.
struct NamedSchema {
  std::string name;
  Json schema;
};

// A type's schema first, then every schema it refers to, directly or through another.
template <class T>
std::vector<NamedSchema> schemas();
template <> std::vector<NamedSchema> schemas<EndpointInfo>();
template <> std::vector<NamedSchema> schemas<InfoResponse>();
template <> std::vector<NamedSchema> schemas<ErrorResponse>();
template <> std::vector<NamedSchema> schemas<SessionResponse>();
template <> std::vector<NamedSchema> schemas<SessionListResponse>();
template <> std::vector<NamedSchema> schemas<UpdateSessionRequest>();
template <> std::vector<NamedSchema> schemas<TranscriptSegmentResponse>();
template <> std::vector<NamedSchema> schemas<TranscriptResponse>();
template <> std::vector<NamedSchema> schemas<TranscriptTextResponse>();
template <> std::vector<NamedSchema> schemas<SummaryResponse>();
template <> std::vector<NamedSchema> schemas<FullContextResponse>();
template <> std::vector<NamedSchema> schemas<SummaryListResponse>();
template <> std::vector<NamedSchema> schemas<SummarizeRequest>();
template <> std::vector<NamedSchema> schemas<TemplateResponse>();
template <> std::vector<NamedSchema> schemas<TemplateListResponse>();
template <> std::vector<NamedSchema> schemas<StatusMessageResponse>();
template <> std::vector<NamedSchema> schemas<RecordingStatusResponse>();

template <class T>
std::string schema_name() {
  return schemas<T>().front().name;
}

// A refusal of a request body by the server itself: its status and plain-text message.
struct BodyRefusal {
  unsigned status = 400;
  std::string text;

  bool operator==(const BodyRefusal&) const = default;
};

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// 415 unless the Content-Type is application/json or application/*+json (parameters
// allowed, case-insensitive).
std::optional<BodyRefusal> check_content_type(std::optional<std::string_view> content_type);
// 413 for a declared length above the limit.
std::optional<BodyRefusal> check_length(std::optional<std::uint64_t> content_length);
// The refusals of reading the body's bytes: too long, or broken off with its cause.
BodyRefusal too_long();
BodyRefusal broken_off(std::string_view cause);

// A complete body as the record: an object, or a one-element array holding the field's
// value. 400 when it is not JSON, 422 when its shape is wrong.
std::expected<UpdateSessionRequest, BodyRefusal> read_update_session(std::string_view body);
std::expected<SummarizeRequest, BodyRefusal> read_summarize(std::string_view body);

}  // namespace parlowen::api::types

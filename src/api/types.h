#pragma once

// The JSON bodies of the local HTTP API: what the routes answer and the two request bodies
// they read. Each record's field list beside it gives its writer and its schema (see
// api/schema.h): every key is written, in the list's order; an absent value is null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/schema.h"
#include "db/sessions.h"
#include "db/templates.h"

namespace parlowen::db {
namespace segments {
struct Segment;
}
namespace summaries {
struct Summary;
}
}  // namespace parlowen::db

namespace parlowen::api::types {

// clang-format off

struct EndpointInfo {
  std::string method;
  std::string path;
  std::string description;
  bool auth = true;
};
template <> inline constexpr auto kRecord<EndpointInfo> = record("EndpointInfo",
    field("method", &EndpointInfo::method), field("path", &EndpointInfo::path),
    field("description", &EndpointInfo::description), field("auth", &EndpointInfo::auth));

struct InfoResponse {
  std::string name;
  std::string version;
  std::string docs_url;
  std::vector<EndpointInfo> endpoints;
};
template <> inline constexpr auto kRecord<InfoResponse> = record("InfoResponse",
    field("name", &InfoResponse::name), field("version", &InfoResponse::version),
    field("docs_url", &InfoResponse::docs_url), field("endpoints", &InfoResponse::endpoints));

struct ErrorResponse {
  std::string error;
};
template <> inline constexpr auto kRecord<ErrorResponse> = record("ErrorResponse",
    field("error", &ErrorResponse::error));

// A whole session row, as stored.
using SessionResponse = db::sessions::Record;
template <> inline constexpr auto kRecord<SessionResponse> = record("SessionResponse",
    field("id", &SessionResponse::id), field("title", &SessionResponse::title),
    field("status", &SessionResponse::status), field("duration_seconds", &SessionResponse::duration_seconds),
    field("audio_file_path", &SessionResponse::audio_file_path), field("language", &SessionResponse::language),
    field("created_at", &SessionResponse::created_at), field("updated_at", &SessionResponse::updated_at));

struct SessionListResponse {
  std::vector<SessionResponse> sessions;
};
template <> inline constexpr auto kRecord<SessionListResponse> = record("SessionListResponse",
    field("sessions", &SessionListResponse::sessions));

struct UpdateSessionRequest {
  std::string title;
};
template <> inline constexpr auto kRecord<UpdateSessionRequest> = record("UpdateSessionRequest",
    field("title", &UpdateSessionRequest::title));

struct TranscriptSegmentResponse {
  std::int64_t id = 0;
  std::optional<std::string> speaker_label;
  std::int64_t start_time_ms = 0;
  std::int64_t end_time_ms = 0;
  std::string text;
  std::optional<double> confidence;
};
template <> inline constexpr auto kRecord<TranscriptSegmentResponse> = record("TranscriptSegmentResponse",
    field("id", &TranscriptSegmentResponse::id), field("speaker_label", &TranscriptSegmentResponse::speaker_label),
    field("start_time_ms", &TranscriptSegmentResponse::start_time_ms),
    field("end_time_ms", &TranscriptSegmentResponse::end_time_ms), field("text", &TranscriptSegmentResponse::text),
    field("confidence", &TranscriptSegmentResponse::confidence));

struct TranscriptResponse {
  std::vector<TranscriptSegmentResponse> segments;
};
template <> inline constexpr auto kRecord<TranscriptResponse> = record("TranscriptResponse",
    field("segments", &TranscriptResponse::segments));

struct TranscriptTextResponse {
  std::int64_t session_id = 0;
  std::string text;
  std::uint64_t segment_count = 0;
};
template <> inline constexpr auto kRecord<TranscriptTextResponse> = record("TranscriptTextResponse",
    field("session_id", &TranscriptTextResponse::session_id), field("text", &TranscriptTextResponse::text),
    field("segment_count", &TranscriptTextResponse::segment_count));

struct SummaryResponse {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::optional<std::int64_t> template_id;
  std::string template_name;
  std::string content;
  std::optional<std::string> model_used;
  std::string created_at;
};
template <> inline constexpr auto kRecord<SummaryResponse> = record("SummaryResponse",
    field("id", &SummaryResponse::id), field("session_id", &SummaryResponse::session_id),
    field("template_id", &SummaryResponse::template_id), field("template_name", &SummaryResponse::template_name),
    field("content", &SummaryResponse::content), field("model_used", &SummaryResponse::model_used),
    field("created_at", &SummaryResponse::created_at));

struct FullContextResponse {
  SessionResponse session;
  TranscriptResponse transcript;
  std::vector<SummaryResponse> summaries;
};
template <> inline constexpr auto kRecord<FullContextResponse> = record("FullContextResponse",
    field("session", &FullContextResponse::session), field("transcript", &FullContextResponse::transcript),
    field("summaries", &FullContextResponse::summaries));

struct SummaryListResponse {
  std::vector<SummaryResponse> summaries;
};
template <> inline constexpr auto kRecord<SummaryListResponse> = record("SummaryListResponse",
    field("summaries", &SummaryListResponse::summaries));

struct SummarizeRequest {
  std::int64_t template_id = 0;
};
template <> inline constexpr auto kRecord<SummarizeRequest> = record("SummarizeRequest",
    field("template_id", &SummarizeRequest::template_id));

// A template row without its prompt.
using TemplateResponse = db::templates::PublicTemplate;
template <> inline constexpr auto kRecord<TemplateResponse> = record("TemplateResponse",
    field("id", &TemplateResponse::id), field("name", &TemplateResponse::name),
    field("slug", &TemplateResponse::slug), field("description", &TemplateResponse::description),
    field("is_default", &TemplateResponse::is_default), field("sort_order", &TemplateResponse::sort_order));

struct TemplateListResponse {
  std::vector<TemplateResponse> templates;
};
template <> inline constexpr auto kRecord<TemplateListResponse> = record("TemplateListResponse",
    field("templates", &TemplateListResponse::templates));

struct StatusMessageResponse {
  std::string status;
  std::string message;
};
template <> inline constexpr auto kRecord<StatusMessageResponse> = record("StatusMessageResponse",
    field("status", &StatusMessageResponse::status), field("message", &StatusMessageResponse::message));

struct RecordingStatusResponse {
  bool is_recording = false;
  bool is_paused = false;
  double duration_seconds = 0;
  std::optional<std::int64_t> session_id;
};
template <> inline constexpr auto kRecord<RecordingStatusResponse> = record("RecordingStatusResponse",
    field("is_recording", &RecordingStatusResponse::is_recording),
    field("is_paused", &RecordingStatusResponse::is_paused),
    field("duration_seconds", &RecordingStatusResponse::duration_seconds),
    field("session_id", &RecordingStatusResponse::session_id));

// clang-format on

// ---- Stored records as answered ----

// Every field but its session.
TranscriptSegmentResponse to_response(const db::segments::Segment& s);
// Every field but its generation time.
SummaryResponse to_response(const db::summaries::Summary& s);

// Each stored record of a list as answered, in the list's order.
template <class Stored>
auto to_responses(const std::vector<Stored>& rows) {
  std::vector<decltype(to_response(std::declval<const Stored&>()))> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(to_response(r));
  return out;
}

// ---- Request bodies ----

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

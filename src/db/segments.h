#pragma once

// The `segments` table: a session's transcript, written in one transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "json_util.h"
#include "record.h"

namespace parlowen::db::segments {

// A stored transcript segment.
struct Segment {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::optional<std::string> speaker_label;
  std::int64_t start_time_ms = 0;
  std::int64_t end_time_ms = 0;
  std::string text;
  std::optional<double> confidence;

  bool operator==(const Segment&) const = default;
};

inline json_util::Json to_json(const Segment& s) {
  using record::field;
  return record::write(s, field("id", &Segment::id), field("session_id", &Segment::session_id),
                       field("speaker_label", &Segment::speaker_label), field("start_time_ms", &Segment::start_time_ms),
                       field("end_time_ms", &Segment::end_time_ms), field("text", &Segment::text),
                       field("confidence", &Segment::confidence));
}

// A segment as transcription hands it over, before it has an id.
struct NewSegment {
  std::int64_t session_id = 0;
  std::optional<std::string> speaker_label;
  std::int64_t start_time_ms = 0;
  std::int64_t end_time_ms = 0;
  std::string text;
  std::optional<double> confidence;
};

// Inserts all segments in one transaction: either every row is stored or none is.
// A segment with the same session, start and end as a stored one replaces it.
Result<void> insert_batch(Connection& conn, const std::vector<NewSegment>& segments);

// Why a transcript was not stored, and whether it was at its segments or at the session's row.
struct StoreFailure {
  AppError error;
  bool at_segments = false;
};

// A finished transcription in one transaction: the session's segments replaced by `segments`
// and the session `completed` with the run's time and detected language, or nothing changes.
// An unknown session fails with no row.
std::expected<void, StoreFailure> store_transcript(Connection& conn, std::int64_t session_id,
                                                   const std::vector<NewSegment>& segments,
                                                   std::int64_t transcription_duration_ms,
                                                   const std::optional<std::string>& language);

// The session's segments by start time; empty for an unknown session.
Result<std::vector<Segment>> get_by_session(Connection& conn, std::int64_t session_id);

}  // namespace parlowen::db::segments

#pragma once

// The `summaries` table: a session's stored summaries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json_util.h"
#include "record.h"

namespace parlowen::db::summaries {

// A stored summary.
struct Summary {
  std::int64_t id = 0;
  std::int64_t session_id = 0;
  std::optional<std::int64_t> template_id;  // none once its template is deleted
  std::string template_name;
  std::string content;  // Markdown
  std::optional<std::string> model_used;
  std::optional<std::int64_t> generation_duration_ms;
  std::string created_at;

  bool operator==(const Summary&) const = default;
};

inline json_util::Json to_json(const Summary& s) {
  using record::field;
  return record::write(s, field("id", &Summary::id), field("session_id", &Summary::session_id),
                       field("template_id", &Summary::template_id), field("template_name", &Summary::template_name),
                       field("content", &Summary::content), field("model_used", &Summary::model_used),
                       field("generation_duration_ms", &Summary::generation_duration_ms),
                       field("created_at", &Summary::created_at));
}

// Stores a summary; answers its row id.
Result<std::int64_t> insert(Connection& conn, std::int64_t session_id, std::optional<std::int64_t> template_id,
                            std::string_view template_name, std::string_view content,
                            const std::optional<std::string>& model_used,
                            std::optional<std::int64_t> generation_duration_ms);

// The session's summaries, newest first.
Result<std::vector<Summary>> get_by_session(Connection& conn, std::int64_t session_id);

// One summary, whichever session it belongs to; no row is the "Query returned no rows" error.
Result<Summary> get(Connection& conn, std::int64_t id);

Result<bool> has_summaries(Connection& conn, std::int64_t session_id);

// Deletes one summary; an unknown id changes nothing.
Result<void> remove(Connection& conn, std::int64_t id);

}  // namespace parlowen::db::summaries

#pragma once

// The `summaries` table: a session's stored summaries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json_util.h"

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
  json_util::Json j;
  j["id"] = s.id;
  j["session_id"] = s.session_id;
  j["template_id"] = json_util::optional(s.template_id);
  j["template_name"] = s.template_name;
  j["content"] = s.content;
  j["model_used"] = json_util::optional(s.model_used);
  j["generation_duration_ms"] = json_util::optional(s.generation_duration_ms);
  j["created_at"] = s.created_at;
  return j;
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

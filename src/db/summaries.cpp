/*
 * Stores and reads rows of the `summaries` table through prepared statements on the caller's
 * connection. The readers share one column list and one row mapper, and a column that does not fit
 * its field turns the read into an error. Statements live only within a call, so no state is kept
 * between calls.
 */
#include "db/summaries.h"

namespace parlowen::db::summaries {

// The id is the connection's last inserted row, so it must be read before another insert runs on
// the same connection.
Result<std::int64_t> insert(Connection& conn, std::int64_t session_id, std::optional<std::int64_t> template_id,
                            std::string_view template_name, std::string_view content,
                            const std::optional<std::string>& model_used,
                            std::optional<std::int64_t> generation_duration_ms) {
  auto r = conn.execute(
      "INSERT INTO summaries (session_id, template_id, template_name, content, model_used, generation_duration_ms)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      session_id, template_id, template_name, content, model_used, generation_duration_ms);
  if (!r) return error::fail(r.error());
  return conn.last_insert_rowid();
}

namespace {

// The column order is the index order in read_summary, so change both together. The trailing space
// separates the WHERE that callers append.
constexpr const char* kColumns =
    "SELECT id, session_id, template_id, template_name, content, model_used, generation_duration_ms, created_at "
    "FROM summaries ";

Summary read_summary(Row& r) {
  return Summary{r.int64(0), r.int64(1),    r.opt_int64(2), r.text(3),
                 r.text(4),  r.opt_text(5), r.opt_int64(6), r.text(7)};
}

}  // namespace

Result<std::vector<Summary>> get_by_session(Connection& conn, std::int64_t session_id) {
  PW_TRY(st, conn.query(std::string(kColumns) + "WHERE session_id = ?1 ORDER BY created_at DESC", session_id));
  return st->collect(read_summary);
}

Result<Summary> get(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query(std::string(kColumns) + "WHERE id = ?1", id));
  return st->one(read_summary);
}

Result<bool> has_summaries(Connection& conn, std::int64_t session_id) {
  // COUNT(*) yields a row even when nothing matches, so `one` does not report a missing row here.
  PW_TRY(st, conn.query("SELECT COUNT(*) FROM summaries WHERE session_id = ?1", session_id));
  return st->one([](Row& r) { return r.int64(0) > 0; });
}

Result<void> remove(Connection& conn, std::int64_t id) {
  PW_TRY(changed, conn.execute("DELETE FROM summaries WHERE id = ?1", id));
  return {};
}

}  // namespace parlowen::db::summaries

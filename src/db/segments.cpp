/*
 * Writes a session's transcript rows and reads them back by start time. Both writers open a
 * transaction, pass the rows to a shared insert loop and commit last, so an early return on an
 * error leaves the transaction object to roll everything back. Storing a finished transcription
 * also clears the old rows and updates the session's row under that same transaction.
 */
#include "db/segments.h"

#include "db/sessions.h"

namespace parlowen::db::segments {

namespace {

// Inserts the rows with one prepared statement; the caller holds the transaction.
Result<void> insert_rows(Connection& conn, const std::vector<NewSegment>& segments) {
  auto st = conn.prepare(
      "INSERT OR REPLACE INTO segments (session_id, speaker_label, start_time_ms, end_time_ms, text, confidence)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return error::fail(st.error());
  for (const auto& s : segments) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so from the
    // second row on the binds below would fail without this.
    st->reset();
    PW_TRY(bound, st->bind_all(s.session_id, s.speaker_label, s.start_time_ms, s.end_time_ms, s.text, s.confidence));
    PW_TRY(ran, st->run());
  }
  return {};
}

}  // namespace

Result<void> insert_batch(Connection& conn, const std::vector<NewSegment>& segments) {
  auto tx = Transaction::begin(conn);
  if (!tx) return error::fail(tx.error());
  PW_TRY(inserted, insert_rows(conn, segments));
  return tx->commit();
}

std::expected<void, StoreFailure> store_transcript(Connection& conn, std::int64_t session_id,
                                                   const std::vector<NewSegment>& segments,
                                                   std::int64_t transcription_duration_ms,
                                                   const std::optional<std::string>& language) {
  // `at_segments` is true up to and including the inserts, and false from the update of the
  // session's row through the commit.
  auto failed = [](AppError e, bool at_segments) { return std::unexpected(StoreFailure{std::move(e), at_segments}); };
  auto tx = Transaction::begin(conn);
  if (!tx) return failed(std::move(tx.error()), true);
  // The insert replaces only rows that collide with a new one, so segments of an earlier run with
  // other times would survive without this delete.
  if (auto r = conn.execute("DELETE FROM segments WHERE session_id = ?1", session_id); !r)
    return failed(std::move(r.error()), true);
  if (auto r = insert_rows(conn, segments); !r) return failed(std::move(r.error()), true);
  auto done = conn.execute(
      "UPDATE sessions SET status = ?1, transcription_duration_ms = ?2, language = ?3, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?4",
      sessions::status::kCompleted, transcription_duration_ms, language, session_id);
  if (!done) return failed(std::move(done.error()), false);
  // An UPDATE that matches nothing is a success to SQLite. Returning here, before the commit, also
  // undoes the delete and the inserts.
  if (*done == 0) return failed(error::DbError::no_rows(), false);
  if (auto r = tx->commit(); !r) return failed(std::move(r.error()), false);
  return {};
}

Result<std::vector<Segment>> get_by_session(Connection& conn, std::int64_t session_id) {
  PW_TRY(st, conn.query("SELECT id, session_id, speaker_label, start_time_ms, end_time_ms, text, confidence\n"
                        "         FROM segments WHERE session_id = ?1 ORDER BY start_time_ms",
                        session_id));
  return st->collect([](Row& r) {
    return Segment{r.int64(0), r.int64(1), r.opt_text(2), r.int64(3), r.int64(4), r.text(5), r.opt_real(6)};
  });
}

}  // namespace parlowen::db::segments

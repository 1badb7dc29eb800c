/*
 * Runs one SQL statement per call on the `sessions` table and maps its columns by position to
 * structs or single values. Single-row reads differ in how they take an unknown id: `one` makes it
 * an error, `first` answers none. The writes that end a recording or an interrupted transcription
 * repeat the expected status in their WHERE clause, so a row that has moved on stays untouched and
 * the count is 0. No function here opens a transaction; a caller that needs several calls to
 * succeed or fail together has to hold one.
 */
#include "db/sessions.h"

namespace parlowen::db::sessions {

Result<std::optional<double>> get_duration_seconds(Connection& conn, std::int64_t session_id) {
  PW_TRY(st, conn.query("SELECT duration_seconds FROM sessions WHERE id = ?1", session_id));
  return st->one([](Row& r) { return r.opt_real(0); });
}

Result<std::optional<double>> avg_transcription_ratio(Connection& conn) {
  // Each session's ratio counts equally, whatever its length: 30000 ms spent on 60 s of audio
  // gives 30000 / (60 * 1000.0) = 0.5. The filter on `duration_seconds` keeps zero out of the
  // divisor. AVG over no rows still yields one row holding NULL, so `one` succeeds and the answer
  // is none.
  PW_TRY(st, conn.query("SELECT AVG(CAST(transcription_duration_ms AS REAL) / (duration_seconds * 1000.0))\n"
                        "         FROM sessions\n"
                        "         WHERE transcription_duration_ms IS NOT NULL\n"
                        "           AND duration_seconds IS NOT NULL\n"
                        "           AND duration_seconds > 0"));
  return st->one([](Row& r) { return r.opt_real(0); });
}

// ---- The session list and its edits; the writes of a transcription ----

namespace {

// A row of "id, title, status, duration_seconds, language, audio_file_path, created_at".
Session read_session(Row& r) {
  // Language is column 4 and the audio path column 5, the reverse of `read_record`. Both are
  // optional texts, so a swap would compile and silently mix them up.
  return Session{r.int64(0), r.text(1), r.text(2), r.opt_real(3), r.opt_text(4), r.opt_text(5), r.text(6)};
}

}  // namespace

Result<std::vector<Session>> get_all(Connection& conn) {
  PW_TRY(st, conn.query("SELECT id, title, status, duration_seconds, language, audio_file_path, created_at FROM "
                        "sessions ORDER BY created_at DESC"));
  return st->collect(read_session);
}

Result<std::optional<Session>> get(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query("SELECT id, title, status, duration_seconds, language, audio_file_path, created_at FROM "
                        "sessions WHERE id = ?1",
                        id));
  return st->first(read_session);
}

Result<std::string> get_title(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query("SELECT title FROM sessions WHERE id = ?1", id));
  return st->one([](Row& r) { return r.text(0); });
}

Result<std::optional<std::string>> get_language(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query("SELECT language FROM sessions WHERE id = ?1", id));
  return st->one([](Row& r) { return r.opt_text(0); });
}

Result<bool> rename(Connection& conn, std::int64_t id, std::string_view title) {
  PW_TRY(changed,
         conn.execute("UPDATE sessions SET title = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", title, id));
  // SQLite counts the rows that matched, not those whose value differs, so setting the title a
  // session already has answers true.
  return *changed > 0;
}

Result<bool> remove(Connection& conn, std::int64_t id) {
  // The statement names only `sessions`, so dependent rows can go only through the schema's
  // foreign keys or triggers. SQLite leaves such rows out of the count, which is therefore about
  // the session row alone.
  PW_TRY(changed, conn.execute("DELETE FROM sessions WHERE id = ?1", id));
  return *changed > 0;
}

// ---- Every column of a session ----

namespace {

// The trailing space lets callers append WHERE or ORDER BY directly. `read_record` reads these
// columns by index, so the two must change together.
constexpr const char* kRecordColumns =
    "SELECT id, title, status, duration_seconds, audio_file_path, language, created_at, updated_at FROM sessions ";

Record read_record(Row& r) {
  return Record{r.int64(0), r.text(1), r.text(2), r.opt_real(3), r.opt_text(4), r.opt_text(5), r.text(6), r.text(7)};
}

}  // namespace

Result<std::vector<Record>> list_records(Connection& conn) {
  PW_TRY(st, conn.query(std::string(kRecordColumns) + "ORDER BY created_at DESC"));
  return st->collect_readable(read_record);
}

Result<Record> get_record(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query(std::string(kRecordColumns) + "WHERE id = ?1", id));
  return st->one(read_record);
}

Result<StatusAndAudio> get_status(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query("SELECT status, audio_file_path FROM sessions WHERE id = ?1", id));
  return st->one([](Row& r) { return StatusAndAudio{r.text(0), r.opt_text(1)}; });
}

Result<bool> exists(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query("SELECT id FROM sessions WHERE id = ?1", id));
  // `first` is used because a missing row is a normal answer here, where `one` would turn it into
  // an error.
  PW_TRY(row, st->first([](Row& r) { return r.int64(0); }));
  return row->has_value();
}

Result<std::optional<std::string>> get_audio_file_path(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query("SELECT audio_file_path FROM sessions WHERE id = ?1", id));
  return st->one([](Row& r) { return r.opt_text(0); });
}

Result<void> clear_audio_file_path(Connection& conn, std::int64_t id) {
  // The count is dropped, so an unknown id succeeds without changing anything; the same holds for
  // the two functions below.
  PW_TRY(changed,
         conn.execute("UPDATE sessions SET audio_file_path = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1", id));
  return {};
}

Result<void> set_status(Connection& conn, std::int64_t id, std::string_view status) {
  // The old status is not checked: this overwrites whatever the row holds, unlike the guarded
  // updates further down that act only on one expected status.
  PW_TRY(changed,
         conn.execute("UPDATE sessions SET status = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", status, id));
  return {};
}

Result<void> forget_cleaned_up_audio(Connection& conn, std::int64_t id) {
  PW_TRY(changed, conn.execute("UPDATE sessions SET audio_file_path = NULL WHERE id = ?1", id));
  return {};
}

// ---- Recording sessions ----

Result<std::int64_t> insert_recording(Connection& conn, const std::string& title, const std::string& audio_file_path,
                                      const std::string& created_at) {
  PW_TRY(r, conn.execute("INSERT INTO sessions (title, audio_file_path, status, created_at) VALUES (?1, ?2, ?3, ?4)",
                         title, audio_file_path, status::kRecording, created_at));
  // The rowid belongs to the connection, not to the statement, so it has to be read before
  // anything else inserts on the same connection.
  return conn.last_insert_rowid();
}

Result<std::optional<std::int64_t>> newest_recording(Connection& conn) {
  PW_TRY(st, conn.query("SELECT id FROM sessions WHERE status = ?1 ORDER BY id DESC LIMIT 1", status::kRecording));
  return st->first([](Row& r) { return r.int64(0); });
}

Result<bool> audio_file_in_use(Connection& conn, const std::string& audio_file_path) {
  // SELECT EXISTS yields exactly one row, 0 or 1, so `one` finds a row even when no session names
  // the file.
  PW_TRY(st, conn.query("SELECT EXISTS (SELECT 1 FROM sessions WHERE audio_file_path = ?1)", audio_file_path));
  return st->one([](Row& r) { return r.boolean(0); });
}

Result<std::vector<RecordingRow>> list_recording(Connection& conn) {
  PW_TRY(st, conn.query("SELECT id, audio_file_path FROM sessions WHERE status = ?1 ORDER BY id", status::kRecording));
  return st->collect([](Row& r) { return RecordingRow{r.int64(0), r.opt_text(1)}; });
}

Result<std::vector<TranscribingRow>> list_transcribing(Connection& conn) {
  // The count is a subquery per session, so a session without segments is still listed, with 0; an
  // inner join with `segments` would drop it.
  PW_TRY(st, conn.query("SELECT id, (SELECT COUNT(*) FROM segments WHERE session_id = sessions.id) FROM sessions "
                        "WHERE status = ?1 ORDER BY id",
                        status::kTranscribing));
  return st->collect([](Row& r) { return TranscribingRow{r.int64(0), r.int64(1)}; });
}

Result<std::int64_t> end_interrupted_transcription(Connection& conn, std::int64_t id, std::string_view status) {
  // Check and write are one statement, so no other write can slip in between them. If the session
  // was completed after it was listed, nothing matches and the answer is 0.
  return conn.execute("UPDATE sessions SET status = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND status = ?3",
                      status, id, status::kTranscribing);
}

Result<std::int64_t> complete_recording(Connection& conn, std::int64_t id, double duration_seconds) {
  // A second call finds the row `completed` and no longer `recording`: ending one session with
  // 60.0 and then 61.0 answers 1 and then 0, and 60.0 stays stored.
  return conn.execute(
      "UPDATE sessions SET status = ?1, duration_seconds = ?2, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?3 AND status = ?4",
      status::kCompleted, duration_seconds, id, status::kRecording);
}

Result<std::int64_t> fail_recording(Connection& conn, std::int64_t id) {
  return conn.execute("UPDATE sessions SET status = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND status = ?3",
                      status::kError, id, status::kRecording);
}

Result<std::int64_t> delete_recording(Connection& conn, std::int64_t id) {
  // The status condition keeps a finished session from being deleted this way; `remove` has no
  // such condition.
  return conn.execute("DELETE FROM sessions WHERE id = ?1 AND status = ?2", id, status::kRecording);
}

}  // namespace parlowen::db::sessions

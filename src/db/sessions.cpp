#include "db/sessions.h"

namespace parlowen::db::sessions {

Result<std::optional<double>> get_duration_seconds(Connection& conn, std::int64_t session_id) {
  PW_TRY(st, conn.query("SELECT duration_seconds FROM sessions WHERE id = ?1", session_id));
  return st->one([](Row& r) { return r.opt_real(0); });
}

Result<std::optional<double>> avg_transcription_ratio(Connection& conn) {
  PW_TRY(st, conn.query(
          "SELECT AVG(CAST(transcription_duration_ms AS REAL) / (duration_seconds * 1000.0))\n"
          "         FROM sessions\n"
          "         WHERE transcription_duration_ms IS NOT NULL\n"
          "           AND duration_seconds IS NOT NULL\n"
          "           AND duration_seconds > 0"));
  return st->one([](Row& r) { return r.opt_real(0); });
}

}  // namespace parlowen::db::sessions

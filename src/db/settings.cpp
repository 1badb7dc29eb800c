#include "db/settings.h"

namespace parlowen::db::settings {

Result<std::optional<std::string>> get(Connection& conn, std::string_view key) {
  PW_TRY(st, conn.query("SELECT value FROM settings WHERE key = ?1", key));
  return st->first([](Row& r) { return r.text(0); });
}

Result<std::map<std::string, std::string>> get_all(Connection& conn) {
  PW_TRY(st, conn.query("SELECT key, value FROM settings"));
  PW_TRY(rows, st->collect([](Row& r) { return std::pair{r.text(0), r.text(1)}; }));
  return std::map<std::string, std::string>(std::make_move_iterator(rows->begin()),
                                            std::make_move_iterator(rows->end()));
}

Result<void> set(Connection& conn, std::string_view key, std::string_view value) {
  PW_TRY(r, conn.execute("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
                         key, value));
  return {};
}

Result<void> seed_defaults(Connection& conn) {
  PW_TRY(st, conn.prepare("INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)"));
  for (const auto& d : kDefaults) {
    st->reset();
    PW_TRY(bound, st->bind_all(d.key, d.value));
    PW_TRY(ran, st->run());
  }
  return {};
}

}  // namespace parlowen::db::settings

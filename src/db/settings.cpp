/*
 * Keeps settings as key and value texts and interprets them only when they are read. Seeding fills
 * in missing keys; the typed readers fetch through `get` and then apply the setting's rule or
 * default. The `_or_default` variants wrap those readers and also turn a database error into the
 * answer for a missing row.
 */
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
  for (const Setting* s : kAll) {
    st->reset();
    PW_TRY(bound, st->bind_all(s->key, s->fallback));
    PW_TRY(ran, st->run());
  }
  return {};
}

bool is_on(const Setting& setting, const std::optional<std::string>& value) {
  // The comparison is exact, so a stored "1" or "TRUE" is off under both switch rules. `fallback`
  // plays no part: a missing row is decided by the rule alone.
  switch (setting.rule) {
    case Rule::ExactlyTrue:
      return value && *value == "true";
    case Rule::MissingOrTrue:
      return !value || *value == "true";
    case Rule::Text:
      return false;
  }
  return false;
}

Result<bool> read_switch(Connection& conn, const Setting& setting) {
  PW_TRY(value, get(conn, setting.key));
  return is_on(setting, *value);
}

Result<std::string> read_text(Connection& conn, const Setting& setting) {
  PW_TRY(value, get(conn, setting.key));
  // Only a missing row brings in the default; a stored empty text is returned as it is.
  return value->value_or(setting.fallback);
}

bool read_switch_or_default(Connection& conn, const Setting& setting) {
  // Passing no value asks the rule for its missing-row answer, so on a failed read `kAutoSummary`
  // is on and `kApiEnabled` is off.
  return read_switch(conn, setting).value_or(is_on(setting, std::nullopt));
}

std::string read_text_or_default(Connection& conn, const Setting& setting) {
  return read_text(conn, setting).value_or(setting.fallback);
}

}  // namespace parlowen::db::settings

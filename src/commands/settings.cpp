/*
 * Reads and writes the stored settings as text, and applies the global shortcut they ask for. Each
 * of the three row commands makes one database call inside with_db and turns its error into a
 * rejection. Storing a shortcut setting does not touch the registration, so a change takes hold
 * when reload_global_shortcut runs after the write.
 */
#include "commands/settings.h"

#include <fmt/format.h>

#include "accelerator.h"
#include "db/settings.h"
#include "state.h"

namespace parlowen::commands::settings {

CommandResult<std::map<std::string, std::string>> get_settings(AppHandle& app) {
  return with_db(app, [](db::Connection& conn) -> CommandResult<std::map<std::string, std::string>> {
    auto rows = db::settings::get_all(conn);
    if (!rows) return reject(rows.error());
    return std::move(*rows);
  });
}

CommandResult<std::optional<std::string>> get_setting(AppHandle& app, const std::string& key) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::optional<std::string>> {
    auto value = db::settings::get(conn, key);
    if (!value) return reject(value.error());
    return std::move(*value);
  });
}

CommandResult<Null> update_setting(AppHandle& app, const std::string& key, const std::string& value) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    if (auto r = db::settings::set(conn, key, value); !r) return reject(r.error());
    return Null{};
  });
}

CommandResult<std::optional<std::string>> wanted_shortcut(AppHandle& app) {
  bool enabled = true;
  std::string key;
  {
    // The lock ends with this block, so reload_global_shortcut does not hold the database while it
    // registers the shortcut.
    auto db = app.state().db.lock();
    if (!db) return reject(db.error());
    enabled = db::settings::read_switch_or_default(**db, db::settings::kGlobalShortcutEnabled);
    key = db::settings::read_text_or_default(**db, db::settings::kGlobalShortcutKey);
  }
  if (!enabled) return std::nullopt;
  return key;
}

CommandResult<Null> reload_global_shortcut(AppHandle& app) {
  // The old shortcut goes first: when the switch is off, the text does not parse or the
  // registration fails, this call leaves none registered.
  if (auto r = app.unregister_global_shortcut(); !r) return reject_shell(r.error());
  auto wanted = wanted_shortcut(app);
  if (!wanted) return std::unexpected(wanted.error());
  if (!*wanted) return Null{};
  const std::string& text = **wanted;
  // Parsed only to give an error that names the text; the registration takes the text itself.
  if (auto parsed = accelerator::parse(text); !parsed)
    return reject(fmt::format("Invalid shortcut \"{}\": {}", text, parsed.error()));
  if (auto r = app.register_global_shortcut(text); !r)
    return reject(fmt::format("Failed to register shortcut: {}", shell_text(r.error())));
  return Null{};
}

}  // namespace parlowen::commands::settings

/*
 * Answers the session commands: listing, reading, renaming and deleting session rows, and finding
 * or deleting a session's audio file. Each database step runs inside `with_db`, and its failure
 * comes back as a rejection. The two reads also consult `owed`, so a cancelled session whose row
 * is still stored is not shown. The audio commands take the stored name from the row first, check
 * that it is a plain file name, and only then join it to the recordings folder.
 */
#include "commands/session.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "commands/owed.h"
#include "events.h"
#include "paths.h"
#include "record.h"
#include "state.h"

namespace parlowen::commands::session {

namespace {

// The stored audio file name of a session, or the "Session not found" error.
CommandResult<std::optional<std::string>> stored_file_name(AppHandle& app, std::int64_t session_id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::optional<std::string>> {
    auto name = db::sessions::get_audio_file_path(conn, session_id);
    if (!name) return reject("Session not found: " + engine_text(name.error()));
    // An empty optional is a success: the session exists but names no audio file. Callers must
    // keep it apart from the error.
    return *name;
  });
}

}  // namespace

nlohmann::ordered_json to_json(const Session& s) {
  using record::field;
  return record::write(s, field("id", &Session::id), field("title", &Session::title), field("status", &Session::status),
                       field("duration_seconds", &Session::duration_seconds), field("language", &Session::language),
                       field("audio_file_path", &Session::audio_file_path), field("created_at", &Session::created_at));
}

CommandResult<std::vector<Session>> get_sessions(AppHandle& app) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::vector<Session>> {
    auto rows = db::sessions::get_all(conn);
    if (!rows) return reject_sql(rows.error());
    owed::hide_cancelled(app, *rows);
    return std::move(*rows);
  });
}

CommandResult<std::optional<Session>> get_session(AppHandle& app, std::int64_t id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::optional<Session>> {
    auto row = db::sessions::get(conn, id);
    if (!row) return reject_sql(row.error());
    // Checked after the read, so a database failure is still reported as an error, while a
    // cancelled session looks the same as one that has no row.
    if (owed::cancelled(app, id)) return std::nullopt;
    return std::move(*row);
  });
}

CommandResult<Null> rename_session(AppHandle& app, std::int64_t id, const std::string& title) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    auto r = db::sessions::rename(conn, id, title);
    if (!r) return reject_sql(r.error());
    return Null{};
  });
}

// Does not touch the audio file. `delete_session_audio` finds the name through the row, so it has
// to run before this.
CommandResult<Null> delete_session(AppHandle& app, std::int64_t id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    auto r = db::sessions::remove(conn, id);
    if (!r) return reject_sql(r.error());
    return Null{};
  });
}

CommandResult<std::optional<std::string>> get_session_audio_path(AppHandle& app, std::int64_t session_id) {
  auto name = stored_file_name(app, session_id);
  if (!name) return std::unexpected(name.error());
  // A name that would lead outside the recordings folder is not one of ours.
  if (!*name || !paths::is_plain_file_name(**name)) return std::optional<std::string>{};

  auto dir = app.recordings_dir();
  if (!dir) return reject(dir.error());
  const auto path = *dir / **name;
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link counts as present. If the lookup
  // itself fails, the type is `none`, which `exists` takes as absent, and the answer is an empty
  // optional, not an error.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::optional<std::string>{};
  return std::optional<std::string>(path.string());
}

CommandResult<Null> delete_session_audio(AppHandle& app, std::int64_t session_id) {
  auto name = stored_file_name(app, session_id);
  if (!name) return std::unexpected(name.error());

  // The file goes before the column is cleared. If the clearing fails, the row still holds the
  // name, and a second call finds no file, skips `unlink` and clears the column.
  if (*name) {
    if (!paths::is_plain_file_name(**name)) return reject("Failed to delete audio file: not a recording file name");
    auto dir = app.recordings_dir();
    if (!dir) return reject(dir.error());
    const auto path = *dir / **name;
    std::error_code ec;
    // unlink, not remove: a directory of that name is never deleted.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && ::unlink(path.c_str()) != 0) {
      return reject("Failed to delete audio file: " + std::error_code(errno, std::generic_category()).message());
    }
    auto cleared = with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
      auto r = db::sessions::clear_audio_file_path(conn, session_id);
      if (!r) return reject_sql(r.error());
      return Null{};
    });
    // Returning here keeps the session-changed event from being sent for a row that still names
    // its file.
    if (!cleared) return cleared;
  }

  (void)app.emit(events::kSessionChanged, session_id);
  // A session without a stored name also ends here, so repeating the command succeeds and emits
  // the event again.
  return Null{};
}

}  // namespace parlowen::commands::session

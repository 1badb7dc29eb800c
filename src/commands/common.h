#pragma once

// What every command shares: its result type, JSON null, and how a core error becomes the
// command's error text.

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "app_handle.h"
#include "error.h"

namespace parlowen::commands {

// What a command of the windows answers: its result, or one error text.
template <class T>
using CommandResult = Expected<T>;

struct Null {};  // a command whose result is JSON null

inline std::unexpected<std::string> reject(std::string text) { return std::unexpected(std::move(text)); }

// The display text of an error of the core (a poisoned lock gives its own sentence).
inline std::unexpected<std::string> reject(const AppError& e) { return std::unexpected(e.display()); }

// Runs `body` with the database connection under its lock and answers what it answers; a
// lock that cannot be taken is rejected with its error. The lock is held for `body` only.
template <class App, class Body>
auto with_db(App& app, Body&& body) -> decltype(std::forward<Body>(body)(*app.state().db.lock().value())) {
  auto db = app.state().db.lock();
  if (!db) return reject(db.error());
  return std::forward<Body>(body)(**db);
}

// For commands that run their own SQL: the database engine's message, without the
// "Database error: " prefix.
inline std::string engine_text(const AppError& e) {
  if (const auto* db = e.database()) return db->display();
  return e.display();
}
inline std::unexpected<std::string> reject_sql(const AppError& e) { return std::unexpected(engine_text(e)); }

// For the shell's folders where a command answers the desktop shell's own text, without
// the prefix of the Shell kind; any other error keeps its display text.
inline std::string shell_text(const AppError& e) {
  if (const auto* shell = e.shell()) return shell->display();
  return e.display();
}
inline std::unexpected<std::string> reject_shell(const AppError& e) { return std::unexpected(shell_text(e)); }

// Runs `attempt` on the blocking pool once a second, the first time a second from now, until
// it answers true or the program ends: the retry of a write owed to the database.
void retry_each_second(const AppHandlePtr& app, std::function<bool(const AppHandlePtr&)> attempt);

}  // namespace parlowen::commands

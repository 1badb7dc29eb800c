#pragma once

// An API answer before the server writes it, and its JSON, JSON-error and plain-text forms.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/types.h"
#include "db/sqlite.h"
#include "error.h"
#include "json_util.h"
#include "runtime.h"

namespace parlowen::api {

// An answer of the API before the server writes it.
struct Response {
  unsigned status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, such as Allow
  // The answer leaves before the request's body was read: the connection closes after it.
  bool close = false;
  // In place of `body`: bytes that live as long as the program (a file compiled into it),
  // written without a copy.
  std::string_view static_body;
};

inline Response json_response(unsigned status, const types::Json& body) {
  return Response{status, "application/json", json_util::dump(body), {}, false, {}};
}

// A route's own refusal: the JSON error body.
inline Response error_response(unsigned status, std::string text) {
  return json_response(status, types::to_json(types::ErrorResponse{std::move(text)}));
}

// 500 carrying the text: an AppError's display text starts with its kind ("Database
// error: ...").
inline Response internal_error(std::string text) { return error_response(500, std::move(text)); }
inline Response internal_error(const AppError& e) { return internal_error(e.display()); }

// 500 carrying the database engine's own message, for a route's own statement (any other
// error keeps its display text).
inline Response database_error(const AppError& e) {
  if (const auto* db = e.database()) return internal_error(db->display());
  return internal_error(e);
}

// 500 "Lock error", for a poisoned API connection.
inline Response lock_error() { return error_response(500, "Lock error"); }

// Runs `work` on the locked API connection of `state` (an auth::ApiState), in the
// connection's own order (its own thread, beside the blocking pool), and resumes the caller
// with what it answers (a Response, or a refusal that may be none), or the lock error. A wait
// of the database holds that thread, never a thread of the runtime or of the pool. `work`
// may refer to the caller's locals: the caller waits for it.
template <class State, class F>
auto with_db(const State& state, F work) -> runtime::Task<std::invoke_result_t<F&, db::Connection&>> {
  using R = std::invoke_result_t<F&, db::Connection&>;
  auto pending = state.app->runtime().spawn_blocking(state.serial, [&state, &work]() -> R {
    auto conn = state.db->lock();
    if (!conn) return lock_error();
    return work(**conn);
  });
  co_return co_await std::move(pending);
}

// A refusal of the server itself: plain text, or an empty body.
inline Response plain_response(unsigned status, std::string text) {
  Response r{status, {}, std::move(text), {}, false, {}};
  if (!r.body.empty()) r.content_type = "text/plain; charset=utf-8";
  return r;
}

}  // namespace parlowen::api

/*
 * Starts, stops and reports the API server and manages its access tokens. The running server's
 * handle sits in a locked slot of the app state, while the on/off switch, the port and the tokens
 * are in the database. Both the start command and the automatic start at launch go through
 * start_api_server_inner, which does the slow part on the blocking pool and then stores the
 * handle. Code here that holds both locks takes the slot first and the database second; new code
 * must keep that order.
 */
#include "commands/api.h"

#include <charconv>

#include "api/auth.h"
#include "api/server.h"
#include "db/settings.h"
#include "logging.h"
#include "record.h"
#include "state.h"

namespace parlowen::commands::api {

namespace {

constexpr const char* kTarget = "parlowen_lib";

}  // namespace

nlohmann::ordered_json to_json(const ApiStatus& s) {
  using record::field;
  return record::write(s, field("enabled", &ApiStatus::enabled), field("port", &ApiStatus::port),
                       field("token", &ApiStatus::token));
}

// Starts the server, stores its settings and finds its token before the handle goes into the slot.
// Failed settings writes are ignored: the server then runs, but the next launch may not know of
// it. `app` is taken by value so that it lives across the suspension.
runtime::Task<CommandResult<ApiStatus>> start_api_server_inner(AppHandlePtr app, std::uint16_t port) {
  struct Started {
    // Optional: what the pool answers is made empty first (spawn_blocking).
    std::optional<parlowen::api::server::ApiServer> server;
    std::string token;
  };
  // On the blocking pool: the server opens its connections, and the settings and the token
  // wait for another program's lock.
  auto starting = app->runtime().spawn_blocking([&]() -> CommandResult<Started> {
    auto started = parlowen::api::server::ApiServer::start(app, port);
    if (!started) return reject(started.error());
    // The port the server reports is the one stored and answered, not the one asked for.
    const std::uint16_t bound = started->port();
    // A failure from here on drops the new handle, which stops that server again.
    auto token = with_db(*app, [&](db::Connection& conn) -> CommandResult<std::string> {
      (void)db::settings::set(conn, db::settings::kApiEnabled.key, "true");
      (void)db::settings::set(conn, db::settings::kApiPort.key, std::to_string(bound));
      // An active token is used again, so clients keep their access across restarts; one is
      // created only when there is none.
      auto active = db::api_tokens::get_active(conn);
      if (!active) return reject(active.error());
      if (*active) return (*active)->token;
      auto created = db::api_tokens::create(conn, parlowen::api::auth::generate_token(), "Parlowen", std::nullopt);
      if (!created) return reject(created.error());
      return created->token;
    });
    if (!token) return std::unexpected(token.error());
    return Started{std::move(*started), std::move(*token)};
  });
  // The lambda refers to `app` and `port` in this coroutine's frame, which must outlive the work
  // on the pool.
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const std::uint16_t bound = started->server->port();
  {
    // Locked only after the await, so the slot is never held while the coroutine is suspended.
    auto slot = app->state().api_server.lock();
    if (!slot) co_return reject(slot.error());
    // Replacing a stored handle stops that older server.
    **slot = std::make_unique<parlowen::api::server::ApiServer>(std::move(*started->server));
  }
  co_return ApiStatus{true, bound, std::move(started->token)};
}

CommandResult<ApiStatus> get_api_status(AppHandle& app) {
  // Held until the database has answered. The port is filled in only while a server runs, the
  // token whenever one is active.
  auto slot = app.state().api_server.lock();
  if (!slot) return reject(slot.error());
  return with_db(app, [&](db::Connection& conn) -> CommandResult<ApiStatus> {
    auto active = db::api_tokens::get_active(conn);
    if (!active) return reject(active.error());
    ApiStatus status;
    status.enabled = **slot != nullptr;
    if (status.enabled) status.port = (*slot)->port();
    if (*active) status.token = (*active)->token;
    return status;
  });
}

// Stops the old server first, which frees its port for the new one. The block ends before the
// start because start_api_server_inner locks the slot itself. If the new start fails, no server is
// left running.
runtime::Task<CommandResult<ApiStatus>> start_api_server(AppHandlePtr app, std::uint16_t port) {
  {
    auto slot = app->state().api_server.lock();
    if (!slot) co_return reject(slot.error());
    auto& server = **slot;
    if (server) server->stop();
    server.reset();
  }
  auto pending = start_api_server_inner(app, port);
  co_return co_await std::move(pending);
}

// With no server running the switch is still written as off. Answers a default status without
// looking up the token, unlike get_api_status.
CommandResult<ApiStatus> stop_api_server(AppHandle& app) {
  auto slot = app.state().api_server.lock();
  if (!slot) return reject(slot.error());
  auto& server = **slot;
  if (server) server->stop();
  server.reset();
  return with_db(app, [&](db::Connection& conn) -> CommandResult<ApiStatus> {
    (void)db::settings::set(conn, db::settings::kApiEnabled.key, "false");
    return ApiStatus{};
  });
}

CommandResult<std::vector<db::api_tokens::ApiToken>> get_api_tokens(AppHandle& app) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::vector<db::api_tokens::ApiToken>> {
    auto all = db::api_tokens::get_all(conn);
    if (!all) return reject(all.error());
    return std::move(*all);
  });
}

// Changes the database only; the server's handle is not touched. The same goes for revoking and
// deleting below.
CommandResult<std::string> regenerate_api_token(AppHandle& app) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::string> {
    auto created = db::api_tokens::regenerate(conn, parlowen::api::auth::generate_token());
    if (!created) return reject(created.error());
    return created->token;
  });
}

CommandResult<Null> revoke_api_token(AppHandle& app, std::int64_t id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    if (auto r = db::api_tokens::revoke(conn, id); !r) return reject(r.error());
    return Null{};
  });
}

CommandResult<Null> delete_api_token(AppHandle& app, std::int64_t id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    if (auto r = db::api_tokens::remove(conn, id); !r) return reject(r.error());
    return Null{};
  });
}

// The whole text must be a number that fits 16 bits: "+8080" gives 8080, while "++80", "80x" and
// "70000" give none; "0" is accepted. The plus is removed by hand because from_chars does not take
// one.
std::optional<std::uint16_t> parse_api_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// A missing port and an unreadable one both fall back to the default.
std::uint16_t launch_port(const std::optional<std::string>& api_port) {
  return api_port ? parse_api_port(*api_port).value_or(kDefaultPort) : kDefaultPort;
}

// Nobody waits for the result at launch, so a failure is only logged.
runtime::Task<void> auto_start_api_server(AppHandlePtr app, std::uint16_t port) {
  auto pending = start_api_server_inner(app, port);
  auto started = co_await std::move(pending);
  if (started) {
    log::info(kTarget, "API server auto-started on port {}", started->port.value_or(port));
  } else {
    log::error(kTarget, "Failed to auto-start API server: {}", started.error());
  }
}

void start_api_at_launch(const AppHandlePtr& app) {
  bool enabled = false;
  std::optional<std::string> port_text;
  // The lock ends with this block, before the start, which needs the database itself. If it cannot
  // be taken, `enabled` stays false and no server is started.
  if (auto db = app->state().db.lock()) {
    // A failed read counts as a missing key.
    enabled = db::settings::read_switch_or_default(**db, db::settings::kApiEnabled);
    if (auto v = db::settings::get(**db, db::settings::kApiPort.key)) port_text = std::move(*v);
  }
  if (!enabled) return;
  // Detached, so the launch does not wait for the server.
  app->runtime().run_detached(auto_start_api_server(app, launch_port(port_text)));
}

}  // namespace parlowen::commands::api

#pragma once

// The commands of the local API: the server's start, stop and status, its tokens, and the
// start at launch when `api_enabled` asks for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "db/api_tokens.h"
#include "runtime.h"

namespace parlowen::commands::api {

inline constexpr std::uint16_t kDefaultPort = 9876;

struct ApiStatus {
  bool enabled = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;

  bool operator==(const ApiStatus&) const = default;
};

nlohmann::ordered_json to_json(const ApiStatus& s);

// Starts a server on the first free port from `port` and makes sure an active token
// exists; the new handle replaces a stored one.
runtime::Task<CommandResult<ApiStatus>> start_api_server_inner(AppHandlePtr app, std::uint16_t port);

CommandResult<ApiStatus> get_api_status(AppHandle& app);
// Stops a running server first.
runtime::Task<CommandResult<ApiStatus>> start_api_server(AppHandlePtr app, std::uint16_t port);
CommandResult<ApiStatus> stop_api_server(AppHandle& app);
CommandResult<std::vector<db::api_tokens::ApiToken>> get_api_tokens(AppHandle& app);
CommandResult<std::string> regenerate_api_token(AppHandle& app);
CommandResult<Null> revoke_api_token(AppHandle& app, std::int64_t id);
CommandResult<Null> delete_api_token(AppHandle& app, std::int64_t id);

// A setting's text as a port: decimal 0 to 65535, one leading "+" allowed.
std::optional<std::uint16_t> parse_api_port(std::string_view text);

// The launch-time port: `api_port`'s text parsed, or 9876 when missing or unparsable.
std::uint16_t launch_port(const std::optional<std::string>& api_port);

// Awaits the start and logs its outcome.
runtime::Task<void> auto_start_api_server(AppHandlePtr app, std::uint16_t port);

// The launch-time step: when `api_enabled` is exactly "true", starts the server in the
// background on `api_port` (9876 when missing or unreadable) and returns at once.
void start_api_at_launch(const AppHandlePtr& app);

}  // namespace parlowen::commands::api

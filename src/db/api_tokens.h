#pragma once

// The `api_tokens` table: the bearer tokens of the local API, their check, use stamps,
// revocation and regeneration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.h"

namespace parlowen::db::api_tokens {

// A bearer token of the local HTTP API.
struct ApiToken {
  std::int64_t id = 0;
  std::string token;
  std::string client_name;
  std::optional<std::string> client_description;
  bool is_active = true;
  std::string created_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> expires_at;

  bool operator==(const ApiToken&) const = default;
};

// Stores a new active token. The answered record carries the local time of the call;
// the row keeps its UTC default.
Result<ApiToken> create(Connection& conn, std::string_view token, std::string_view client_name,
                        const std::optional<std::string>& client_description);
// The active token with the smallest id, or none.
Result<std::optional<ApiToken>> get_active(Connection& conn);
// Every token, revoked ones too, newest first.
Result<std::vector<ApiToken>> get_all(Connection& conn);
// The active token with exactly this text, or none; writes nothing.
Result<std::optional<ApiToken>> find_active(Connection& conn, std::string_view token);
// Stamps the token's `last_used_at` with the current UTC time, without waiting for another
// connection's lock: the stamp is bookkeeping.
Result<void> stamp_use(Connection& conn, std::int64_t id);
// Marks the token with this id revoked; an id without a row changes nothing.
Result<void> revoke(Connection& conn, std::int64_t id);
// Deletes the token with this id; an id without a row changes nothing.
Result<void> remove(Connection& conn, std::int64_t id);

// Replaces every token by `token` (a new one from the caller) for the client "Parlowen".
Result<ApiToken> regenerate(Connection& conn, std::string_view token);

nlohmann::ordered_json to_json(const ApiToken& t);

}  // namespace parlowen::db::api_tokens

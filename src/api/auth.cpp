/*
 * Makes bearer tokens and settles whether a request carrying one may go on. The header's form is
 * judged first, then one job on the token check's own connection looks the token up and stamps its
 * use, and last the request is counted in the shared window. Counting comes after the lookup, so
 * an unknown token leaves no entry in the rate table.
 */
#include "api/auth.h"

#include "db/api_tokens.h"
#include "logging.h"
#include "secure_random.h"
#include "state.h"

namespace parlowen::api::auth {

std::string generate_token() { return kTokenPrefix + secure_random::hex(32); }

namespace {

constexpr const char* kTarget = "parlowen_lib::api::auth";

bool visible_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

bool check_rate_limit(RateLimiter& limiter, const std::string& token) {
  std::lock_guard<std::mutex> lk(limiter.mutex_);
  const auto now = limiter.clock_ ? limiter.clock_() : std::chrono::steady_clock::now();
  // A token's first request creates its empty queue here; the reference is used under the lock.
  auto& instants = limiter.accepted_[token];
  while (!instants.empty() && now - instants.front() >= kRateWindow) instants.pop_front();
  // A refused request is not recorded, so retrying does not prolong the wait. With 60 requests
  // accepted at seconds 0 to 59, one at 59.5 is refused and one at 60 fits, as the first has just
  // left.
  if (instants.size() >= kRateLimit) return false;
  instants.push_back(now);
  return true;
}

void RateLimiter::set_clock(Clock clock) {
  std::lock_guard<std::mutex> lk(mutex_);
  clock_ = std::move(clock);
}

runtime::Task<std::optional<Response>> auth_middleware(const ApiState& state,
                                                       std::optional<std::string_view> authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme must match in case and with its space: "bearer x" gets the 401.
  if (!authorization || !visible_ascii(*authorization) || !authorization->starts_with(kScheme))
    co_return error_response(401, "Missing or invalid Authorization header. Expected: Bearer <token>");
  const std::string token(authorization->substr(kScheme.size()));
  // The job refers to this coroutine's locals, which stay alive because the coroutine waits for it
  // below.
  auto checking = state.app->runtime().spawn_blocking(state.tokens.serial, [&]() -> std::optional<Response> {
    auto db = state.tokens.db->lock();
    if (!db) return error_response(500, "Internal server error");
    auto& conn = **db;
    // A token that cannot be read is an unavailable database, not a bad token: a client
    // that is told 401 throws its token away.
    auto found = db::api_tokens::find_active(conn, token);
    if (!found) return error_response(503, found.error().display());
    if (!*found) return error_response(401, "Invalid or revoked API token");
    // The stamp is bookkeeping: on a full disk or a locked database the request goes on.
    if (auto stamped = db::api_tokens::stamp_use(conn, (*found)->id); !stamped)
      log::debug(kTarget, "Failed to record the use of an API token: {}", stamped.error().display());
    return std::nullopt;
  });
  auto refused = co_await std::move(checking);
  if (refused) co_return refused;
  if (!check_rate_limit(*state.app->state().api_rate_limits, token))
    co_return error_response(429, "Rate limit exceeded. Maximum 60 requests per minute.");
  co_return std::nullopt;
}

}  // namespace parlowen::api::auth

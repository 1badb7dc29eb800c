#pragma once

// The API's bearer tokens: a new token, the token check of the protected routes and the
// per-token rate limit of 60 requests a minute.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/response.h"
#include "app_handle.h"
#include "db/sqlite.h"
#include "guarded.h"
#include "runtime.h"

namespace parlowen::api::auth {

inline constexpr const char* kTokenPrefix = "prlw_";

// A new bearer token: the prefix and 64 lower-case hex digits of 32 secure random bytes.
std::string generate_token();

// The token check's own connection and order: it reads (a writer in WAL mode does not hold up
// a reader) and stamps without waiting, so no request waits behind a route's write that waits
// for another program's lock. Its commits skip the sync of the log: the stamp is bookkeeping.
struct TokenCheck {
  std::shared_ptr<Guarded<db::Connection>> db;
  runtime::Runtime::Serial serial;
};

// What every route and the token check receive; copies share their members. The API's own
// connection closes with the last copy; its work runs in `serial`, one job at a time.
struct ApiState {
  AppHandlePtr app;
  std::shared_ptr<Guarded<db::Connection>> db;
  runtime::Runtime::Serial serial;
  TokenCheck tokens;
};

// The token check of a protected route, given the request's first Authorization header:
// none to pass the request on, or the refusal (401, 500, 503 or 429).
runtime::Task<std::optional<Response>> auth_middleware(const ApiState& state,
                                                       std::optional<std::string_view> authorization);

inline constexpr std::size_t kRateLimit = 60;
inline constexpr std::chrono::seconds kRateWindow{60};

// The request-rate table: per token text, the instants of its accepted requests within the
// window. The application's state holds the one that the API's servers share, so a restart
// of the server keeps the counts.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Test seam: the table's clock (the monotonic clock when unset).
  void set_clock(Clock clock);

 private:
  friend bool check_rate_limit(RateLimiter& limiter, const std::string& token);

  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> accepted_;
  Clock clock_;
};

// Whether one more request of `token` fits the sliding window of `limiter`; counts it when
// it does.
bool check_rate_limit(RateLimiter& limiter, const std::string& token);

}  // namespace parlowen::api::auth

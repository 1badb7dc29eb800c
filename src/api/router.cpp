/*
 * Matches requests to routes segment by segment and wraps the answers in the cross-origin layer.
 * Router::handle answers preflights itself and sends the rest through route, adding its headers to
 * refusals too. There the path is settled first, then the token, then the method, so a bad token
 * on a protected path gets 401 even when the method is wrong. Routes must be added before requests
 * are handled, since route keeps pointers into the route list while it waits for the token check.
 */
#include "api/router.h"

#include <charconv>

#include <fmt/format.h>

namespace parlowen::api {

namespace {

// Empty segments are kept: "/api/sessions/" gives "api", "sessions" and "", so it does not match
// "/api/sessions". The path must not be empty, or substr would throw.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // after the leading '/'
  for (;;) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool is_placeholder(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

// None means no match; an empty list is a match without parameters. A placeholder takes one
// non-empty segment, and its braces are stripped from the name.
std::optional<std::vector<std::pair<std::string, std::string>>> match(const std::vector<std::string>& pattern,
                                                                      const std::vector<std::string>& segments) {
  if (pattern.size() != segments.size()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_placeholder(pattern[i])) {
      if (segments[i].empty()) return std::nullopt;
      params.emplace_back(pattern[i].substr(1, pattern[i].size() - 2), segments[i]);
    } else if (pattern[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return params;
}

// Refusals that answer before any body was read.
Response refusal(Response r) {
  r.close = true;
  return r;
}

}  // namespace

std::expected<std::int64_t, Response> path_id(const RouteRequest& req, std::string_view name) {
  const std::string_view text = req.param(name).value_or("");
  std::int64_t value = 0;
  // The parse must consume the whole text: "12x" stops early, and a number beyond 64 bits sets the
  // error code. A missing parameter reads as empty and is refused as well.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!text.empty() && ec == std::errc{} && end == text.data() + text.size()) return value;
  return std::unexpected(
      refusal(plain_response(400, fmt::format("Invalid path parameter `{}`: {} is not a 64-bit integer", name, text))));
}

Router& Router::add(std::string method, std::string path, bool protected_route, Handler handler) {
  // Split before the next statement moves the path away.
  auto segments = split(path);
  routes_.push_back(
      Route{std::move(method), std::move(path), std::move(segments), protected_route, std::move(handler)});
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

runtime::Task<Response> Router::handle(RouteRequest& req) const {
  const auto origin = req.header("origin");
  if (req.method == "OPTIONS" && origin && req.header("access-control-request-method")) {
    // A preflight: answered here, with no token.
    Response r = plain_response(200, "");
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Access-Control-Allow-Methods", "*");
    // The names asked for are echoed because browsers do not let a "*" here cover Authorization,
    // which the protected routes need.
    if (auto asked = req.header("access-control-request-headers"))
      r.headers.emplace_back("Access-Control-Allow-Headers", std::string(*asked));
    r.headers.emplace_back("Vary", "Access-Control-Request-Headers");
    r.close = true;
    co_return r;
  }
  auto pending = route(req);
  Response r = co_await std::move(pending);
  if (origin) {
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Access-Control-Expose-Headers", "*");
  }
  co_return r;
}

runtime::Task<Response> Router::route(RouteRequest& req) const {
  // A target without a leading slash, such as "*", gets no segments and so matches no route.
  const auto segments = req.path.starts_with('/') ? split(req.path) : std::vector<std::string>{};
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const Route* chosen = nullptr;
  std::vector<const Route*> same_path;
  for (const auto& r : routes_) {
    auto params = match(r.segments, segments);
    if (!params) continue;
    // The first pattern that matches fixes the path; a later match with a different path text is
    // passed over, even if its method would fit.
    if (!same_path.empty() && same_path.front()->path != r.path) continue;
    same_path.push_back(&r);
    if (!chosen && r.method == method) {
      chosen = &r;
      req.params = std::move(*params);
    }
  }
  if (same_path.empty()) {
    // No API route claims the path.
    if (method == "GET") {
      if (!fallback_) co_return refusal(plain_response(404, ""));
      auto pending = fallback_(state_, req);
      co_return co_await std::move(pending);
    }
    auto r = refusal(plain_response(405, ""));
    r.headers.emplace_back("Allow", "GET, HEAD");
    co_return r;
  }
  // The flag is read from the first route of the path, so routes sharing a path must agree on it.
  if (same_path.front()->protected_route) {
    auto checking = auth::auth_middleware(state_, req.header("authorization"));
    auto refused = co_await std::move(checking);
    if (refused) co_return refusal(std::move(*refused));
  }
  if (!chosen) {
    std::string allow;
    // A POST to "/api/sessions/5" is answered with "GET, PUT, DELETE", in the order the routes
    // were added.
    for (const auto* r : same_path) allow += (allow.empty() ? "" : ", ") + r->method;
    auto r = refusal(plain_response(405, ""));
    r.headers.emplace_back("Allow", allow);
    co_return r;
  }
  auto pending = chosen->handler(state_, req);
  co_return co_await std::move(pending);
}

}  // namespace parlowen::api

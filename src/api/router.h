#pragma once

// The route table of the local HTTP API, free of the HTTP library: the server hands each
// request over as a RouteRequest and writes the Response it gets back.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth.h"
#include "api/response.h"
#include "api/types.h"
#include "runtime.h"

namespace parlowen::api {

struct RouteRequest {
  std::string method;  // as sent, in capitals ("GET", "HEAD", ...)
  std::string path;    // the target without its query
  // The path parameters of the matched route, by name.
  std::vector<std::pair<std::string, std::string>> params;
  // The first header of that name (case-insensitive), if any.
  std::function<std::optional<std::string_view>(std::string_view name)> header;
  // Reads the whole body (up to the body limit), or the refusal; once per request.
  std::function<runtime::Task<std::expected<std::string, types::BodyRefusal>>()> read_body;

  std::optional<std::string_view> param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return std::nullopt;
  }
};

// The path parameter `name` read whole as a signed 64-bit integer ("-" and digits only),
// or the 400 refusal in plain text; the connection closes after it, as nothing of the body
// was read.
std::expected<std::int64_t, Response> path_id(const RouteRequest& req, std::string_view name);

// Runs `work(conn, id)` on the API connection (as with_db does) with the path parameter
// `name` read by path_id; its refusal otherwise.
template <class F>
runtime::Task<Response> with_db_at(const auth::ApiState& state, const RouteRequest& req, std::string_view name,
                                   F work) {
  auto id = path_id(req, name);
  if (!id) co_return std::move(id.error());
  auto pending = with_db(state, [&](db::Connection& conn) { return work(conn, *id); });
  co_return co_await std::move(pending);
}

using Handler = std::function<runtime::Task<Response>(const auth::ApiState&, RouteRequest&)>;

// Reads the request's body as a JSON record with `read` (types::read_update_session, ...),
// after the Content-Type and length checks; a refusal closes the connection.
template <class T>
runtime::Task<std::expected<T, Response>> read_json(RouteRequest& req,
                                                    std::expected<T, types::BodyRefusal> (*read)(std::string_view)) {
  auto refuse = [](const types::BodyRefusal& r) {
    auto res = plain_response(r.status, r.text);
    res.close = true;
    return std::unexpected(std::move(res));
  };
  if (auto bad = types::check_content_type(req.header("content-type"))) co_return refuse(*bad);
  auto pending = req.read_body();
  auto body = co_await std::move(pending);
  if (!body) co_return refuse(body.error());
  auto record = read(*body);
  if (!record) co_return refuse(record.error());
  co_return std::move(*record);
}

class Router {
 public:
  explicit Router(auth::ApiState state) : state_(std::move(state)) {}

  // Adds a route; `path` may hold "{name}" segments. Routes of one path form one route
  // with several methods. `protected_route`: behind the token check.
  Router& add(std::string method, std::string path, bool protected_route, Handler handler);
  // Answers GET and HEAD of the paths no route claims (404 with an empty body when unset).
  Router& fallback(Handler handler);

  // Answers a request: the cross-origin layer, the token check, the route or, for paths no
  // route claims, the fallback (other methods than GET and HEAD: 405).
  runtime::Task<Response> handle(RouteRequest& req) const;

  const auth::ApiState& state() const { return state_; }

 private:
  struct Route {
    std::string method;
    std::string path;
    std::vector<std::string> segments;
    bool protected_route;
    Handler handler;
  };
  runtime::Task<Response> route(RouteRequest& req) const;

  auth::ApiState state_;
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace parlowen::api

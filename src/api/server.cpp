#include "api/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "api/api_doc.h"
#include "api/route_table.h"
#include "api/types.h"
#include "commands/common.h"
#include "db/connection.h"
#include "http/listener.h"
#include "logging.h"
#include "parlowen_api_page.h"

namespace parlowen::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr const char* kTarget = "parlowen_lib::api::server";
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// What is read of a client's remaining bytes before the socket closes: closing with bytes
// unread makes the kernel reset the connection, and the client may lose the answer.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
// The API page's own files only, never inside another site's frame; Swagger UI sets styles
// inline and draws its icons from data: URLs.
constexpr const char* kPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::mutex g_observer_mutex;
std::function<void(const auth::ApiState&)> g_observer;

struct Connection;

// One server's listener, router and open connections.
struct Core : std::enable_shared_from_this<Core> {
  Core(Router r, Strand s, tcp::acceptor a, std::uint16_t port)
      : router(std::move(r)),
        strand(std::move(s)),
        acceptor(std::move(a)),
        limits(parlowen::http::phase_limits()),
        hosts{"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)},
        misdirected(error_response(421, fmt::format("Unknown host: only {} and {} are served", hosts[0], hosts[1]))) {
    if (port == 80) hosts.insert(hosts.end(), {"127.0.0.1", "localhost"});
    misdirected.close = true;
  }

  Router router;
  Strand strand;  // the acceptor's
  tcp::acceptor acceptor;
  const parlowen::http::PhaseLimits limits;
  // The Host values this server answers: its loopback names with its port. Any other name
  // that resolves here (a page's DNS rebinding) is refused.
  std::vector<std::string> hosts;
  Response misdirected;
  std::atomic<bool> stopping{false};
  parlowen::http::ConnectionSet<Connection> connections;

  bool own_host(const http::request_header<>& head) const {
    if (head.count(http::field::host) != 1) return false;
    const auto given = head[http::field::host];
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return beast::iequals(given, h); });
  }

  void shutdown();
};

// One accepted connection; everything about it runs on its own strand.
struct Connection {
  Connection(tcp::socket s, std::shared_ptr<Core> c) : stream(std::move(s)), core(std::move(c)) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string head;  // the current request's head as sent
  std::shared_ptr<Core> core;
  parlowen::http::Deadline deadline;
  bool reading = false;  // waiting for a request's bytes: closed at once on shutdown
};

void Core::shutdown() {
  stopping = true;
  // The listener first, then every connection that is waiting for a request.
  parlowen::http::stop_listening(shared_from_this(), acceptor, connections, [](Connection& c) {
    // Closed, not cancelled: a read that has just completed would start the next one.
    if (c.reading) parlowen::http::close_socket(c.stream.socket());
  });
}

bool has_token(std::string_view value, std::string_view token) {
  // A comma-separated list compared case-insensitively ("100-continue").
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    auto part = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (beast::iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// A field line that goes on from the one before (obs-fold): the parser joins it, the head as
// sent does not, so such a head is refused.
bool has_folded_line(std::string_view head) {
  for (auto at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
       at = head.find("\r\n", at + 2)) {
    if (head[at + 2] == ' ' || head[at + 2] == '\t') return true;
  }
  return false;
}

// The first `name` field of a request head as it was sent: the blanks before its value
// skipped, those after it kept.
std::optional<std::string_view> field_as_sent(std::string_view head, std::string_view name) {
  for (auto at = head.find("\r\n"); at != std::string_view::npos;) {
    at += 2;
    const auto end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    auto line = head.substr(at, end - at);
    if (const auto colon = line.find(':');
        colon != std::string_view::npos && beast::iequals(line.substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

using Parser = http::request_parser<http::string_body>;

bool expects_continue(const Parser& parser) {
  const auto& req = parser.get();
  auto it = req.find(http::field::expect);
  return it != req.end() && has_token(it->value(), "100-continue");
}

// Reads the rest of the request's body, at most the body limit.
runtime::Task<std::expected<std::string, types::BodyRefusal>> read_body(Connection& c, Parser& parser) {
  if (parser.is_done()) co_return std::move(parser.get().body());
  std::optional<std::uint64_t> length;
  if (auto declared = parser.content_length()) length = *declared;
  if (auto too_long = types::check_length(length)) co_return std::unexpected(*too_long);
  boost::system::error_code ec;
  if (expects_continue(parser)) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    c.deadline.start(c.core->limits.write);
    auto op = http::async_write(c.stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    if (ec) co_return std::unexpected(types::broken_off(ec.message()));
  }
  parser.body_limit(types::kBodyLimit);
  c.deadline.start(c.core->limits.body);
  auto op = http::async_read(c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  if (ec == http::error::body_limit) co_return std::unexpected(types::too_long());
  if (ec) co_return std::unexpected(types::broken_off(ec.message()));
  co_return std::move(parser.get().body());
}

// Reads and drops a body no route read; false when it cannot be done (too long, broken).
runtime::Task<bool> drain_body(Connection& c, Parser& parser) {
  if (parser.is_done()) co_return true;
  if (expects_continue(parser)) co_return false;  // the client waits for us: close instead
  auto pending = read_body(c, parser);
  auto body = co_await std::move(pending);
  co_return body.has_value();
}

template <class Body>
runtime::Task<void> write(Connection& c, http::response<Body>& res, bool head_only, boost::system::error_code& ec) {
  c.deadline.start(c.core->limits.write);
  if (head_only) {
    http::response<http::empty_body> head{std::move(res.base())};
    auto op = http::async_write(c.stream, head, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  } else {
    auto op = http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
  }
}

template <class Body>
http::response<Body> to_http(Response& r, unsigned version, typename Body::value_type body) {
  http::response<Body> res{static_cast<http::status>(r.status), version};
  if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
  res.set("X-Content-Type-Options", "nosniff");
  for (auto& [name, value] : r.headers) res.insert(name, value);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> to_http(Response r, unsigned version) {
  auto body = std::move(r.body);
  return to_http<http::string_body>(r, version, std::move(body));
}

// Writes the answer; a body compiled into the program goes out without a copy.
runtime::Task<void> write(Connection& c, Response answer, unsigned version, bool keep, bool head_only,
                          boost::system::error_code& ec) {
  if (!answer.static_body.empty()) {
    using Span = http::span_body<const char>;
    auto res = to_http<Span>(answer, version, Span::value_type(answer.static_body.data(), answer.static_body.size()));
    res.keep_alive(keep);
    auto pending = write(c, res, head_only, ec);
    co_await std::move(pending);
  } else {
    auto res = to_http(std::move(answer), version);
    res.keep_alive(keep);
    auto pending = write(c, res, head_only, ec);
    co_await std::move(pending);
  }
}

// A refusal of the server itself before any route, then the connection closes.
runtime::Task<void> refuse(Connection& c, unsigned status) {
  auto res = to_http(plain_response(status, ""), 11);
  res.keep_alive(false);
  boost::system::error_code ec;
  auto pending = write(c, res, false, ec);
  co_await std::move(pending);
}

// Closes our side, then reads what the client still sends (bounded) until it closes too.
runtime::Task<void> close(Connection& c) {
  boost::system::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::size_t left = kLingerLimit;
  std::vector<char> scratch(16 * 1024);
  c.deadline.start(c.core->limits.body);  // for all of it
  while (!ec && left > 0 && !c.core->stopping) {
    c.reading = true;
    auto op = c.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(op);
    c.reading = false;
    left -= std::min(left, n);
  }
  c.stream.socket().close(ec);
}

runtime::Task<void> serve(std::shared_ptr<Connection> conn) {
  Connection& c = *conn;
  Core& core = *c.core;
  for (bool first = true;; first = false) {
    if (core.stopping) break;
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // a large Content-Length is judged after the token check
    c.reading = true;
    auto op = parlowen::http::read_head(c.stream, c.buffer, parser, c.deadline, core.limits, first, &c.head);
    boost::system::error_code ec = co_await std::move(op);
    c.reading = false;
    if (ec) {
      if (core.stopping || ec == http::error::end_of_stream || ec == asio::error::operation_aborted) break;
      if (ec == http::error::header_limit) {
        auto pending = refuse(c, 431);
        co_await std::move(pending);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        auto pending = refuse(c, 400);
        co_await std::move(pending);
      }
      break;
    }

    const auto& head = parser.get();
    if (head.count(http::field::content_length) > 1 || has_folded_line(c.head)) {
      // Ambiguous framing, even with equal values; a folded field line.
      auto pending = refuse(c, 400);
      co_await std::move(pending);
      break;
    }
    RouteRequest req;
    req.method = std::string(head.method_string());
    const auto target = head.target();
    req.path = std::string(target.substr(0, target.find('?')));
    req.header = [&head, &c](std::string_view name) -> std::optional<std::string_view> {
      // The token is compared as sent: a blank after it is not the token.
      if (beast::iequals(name, "authorization")) return field_as_sent(c.head, name);
      auto it = head.find(name);
      if (it == head.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    req.read_body = [&c, &parser] { return read_body(c, parser); };
    const bool head_only = head.method() == http::verb::head;
    const unsigned version = head.version();
    bool keep = head.keep_alive();

    c.deadline.clear();  // the route takes the time it takes
    Response answer;
    if (!core.own_host(head)) {
      answer = core.misdirected;
      keep = false;
    } else {
      try {
        auto pending = core.router.handle(req);
        answer = co_await std::move(pending);
      } catch (...) {
        answer = plain_response(500, "");
        answer.close = true;
      }
    }
    if (!parser.is_done()) {
      if (answer.close) {
        keep = false;
      } else {
        auto pending = drain_body(c, parser);
        if (!co_await std::move(pending)) keep = false;
      }
    }
    if (core.stopping) keep = false;
    auto pending = write(c, std::move(answer), version, keep, head_only, ec);
    co_await std::move(pending);
    if (ec || !keep) break;
  }
  auto closing = close(c);
  co_await std::move(closing);
}

void serve_socket(const std::shared_ptr<Core>& core, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket), core);
  core->connections.add(conn);
  auto ex = conn->stream.get_executor();
  asio::co_spawn(ex, serve(std::move(conn)), [](std::exception_ptr) {});
}

runtime::Task<Response> document(std::shared_ptr<const Response> doc) { co_return *doc; }

// The API page's files, found by exact name in the table compiled into the program.
runtime::Task<Response> page_file(const auth::ApiState&, RouteRequest& req) {
  try {
    const std::string_view name =
        req.path == "/" ? std::string_view("index.html") : std::string_view(req.path).substr(1);
    const auto* file = embedded::find(embedded::api_page(), name);
    if (!file) co_return plain_response(404, "");
    Response r{200, std::string(file->content_type), {}, {}, false, file->text()};
    if (file->content_type.starts_with("text/html")) r.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    co_return r;
  } catch (const std::exception& e) {
    co_return plain_response(500, e.what());
  }
}

}  // namespace

// The one-shot signal: the first send (or the drop of the sender) ends the server; once
// the serve task has ended there is nobody to tell.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  ~ShutdownSender() { send(); }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;

  void send() {
    if (auto core = std::exchange(core_, {}).lock()) core->shutdown();
  }

 private:
  std::weak_ptr<Core> core_;
};

ApiServer::ApiServer(ApiServer&& other) noexcept : shutdown_tx_(std::move(other.shutdown_tx_)), port_(other.port_) {}

ApiServer& ApiServer::operator=(ApiServer&& other) noexcept {
  if (this != &other) {
    stop();
    shutdown_tx_ = std::move(other.shutdown_tx_);
    port_ = other.port_;
  }
  return *this;
}

ApiServer::~ApiServer() { stop(); }

void ApiServer::stop() {
  auto tx = std::move(shutdown_tx_);
  shutdown_tx_.reset();
  if (!tx) return;
  tx->send();
  log::info(kTarget, "API server stopped");
}

Router build_router(auth::ApiState state) {
  Router router(std::move(state));
  for (const auto& r : route_table()) router.add(r.method, r.path, r.protected_route, r.handler);
  // The document is built once per server and kept.
  auto doc = std::make_shared<const Response>(json_response(200, ApiDoc::openapi()));
  router.add("GET", "/api-docs/openapi.json", false,
             [doc](const auth::ApiState&, RouteRequest&) { return document(doc); });
  router.fallback(page_file);
  return router;
}

void set_state_observer(std::function<void(const auth::ApiState&)> observer) {
  std::lock_guard<std::mutex> lk(g_observer_mutex);
  g_observer = std::move(observer);
}

Expected<ApiServer> ApiServer::start(const AppHandlePtr& app, std::uint16_t port) {
  auto dir = app->app_data_dir();
  if (!dir) return std::unexpected(commands::shell_text(dir.error()));
  auto conn = db::connection::open(*dir);
  if (!conn) return std::unexpected(conn.error().display());
  auto tokens = db::connection::open(*dir);
  if (!tokens) return std::unexpected(tokens.error().display());
  if (auto r = tokens->execute_batch("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error().display());
  auto& rt = app->runtime();
  auth::ApiState state{app,
                       std::make_shared<Guarded<db::Connection>>(std::move(*conn)),
                       rt.make_own_serial(),
                       {std::make_shared<Guarded<db::Connection>>(std::move(*tokens)), rt.make_own_serial()}};
  {
    std::lock_guard<std::mutex> lk(g_observer_mutex);
    if (g_observer) g_observer(state);
  }
  auto router = build_router(std::move(state));

  Strand strand = asio::make_strand(app->runtime().executor());
  tcp::acceptor acceptor(strand);
  const unsigned last = std::min(unsigned{port} + 10, 65535u);
  boost::system::error_code last_error;
  bool bound = false;
  for (unsigned p = port; p <= last && !bound; ++p) {
    const auto ec = parlowen::http::listen_on_loopback(acceptor, static_cast<std::uint16_t>(p));
    bound = !ec;
    if (ec) last_error = ec;
  }
  if (!bound)
    return std::unexpected(fmt::format("Failed to bind to ports {}-{}: {}", port, last, last_error.message()));
  boost::system::error_code ec;
  const std::uint16_t bound_port = acceptor.local_endpoint(ec).port();
  log::info(kTarget, "API server listening on http://127.0.0.1:{}", bound_port);

  auto core = std::make_shared<Core>(std::move(router), strand, std::move(acceptor), bound_port);
  std::weak_ptr<Core> weak = core;
  auto serve_one = [core](tcp::socket socket) { serve_socket(core, std::move(socket)); };
  asio::co_spawn(
      strand,
      parlowen::http::accept_loop(core->acceptor, core->stopping, strand.get_inner_executor(), std::move(serve_one)),
      [](std::exception_ptr) {});
  asio::co_spawn(strand, parlowen::http::sweep(core, core->connections, core->stopping), [](std::exception_ptr) {});
  return ApiServer(std::make_shared<ShutdownSender>(std::move(weak)), bound_port);
}

}  // namespace parlowen::api::server

// The local HTTP API under wrk, against a bare Beast hello-world on a runtime of the same
// size in the same run (same wrk threads, connections and duration), in alternating pairs:
//   - GET /api/info at 64 connections: requests per second, ours over the reference's;
//   - GET /api/recording/status at 1 connection, 2,000 tokens rotated by a wrk script so the
//     limit never answers: p50 latency over (the reference's p50 + one direct
//     db::api_tokens::validate on the same file, timed in the same pair), and the share of
//     the token check in our p50.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "api/auth.h"
#include "commands/api.h"
#include "db/api_tokens.h"
#include "db/connection.h"
#include "pairs.h"
#include "process.h"
#include "runtime.h"
#include "support/fake_app.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using parlowen::test::FakeApp;

constexpr int kTokens = 2000;
constexpr const char* kDuration = "2s";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The reference: keep-alive HTTP/1.1, one fixed answer, each connection on its own strand.
parlowen::runtime::Task<void> hello(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    auto read = http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "hello";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto write = http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    if (ec || !req.keep_alive()) break;
  }
}

parlowen::runtime::Task<void> hello_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto accept = acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    tcp::socket socket = co_await std::move(accept);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, hello(std::move(socket)), asio::detached);
  }
}

struct Wrk {
  double rps = 0;
  double p50_s = 0;
};

double seconds(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v * 1e-6;
  if (unit == "ms") return v * 1e-3;
  if (unit == "s") return v;
  die("unknown wrk unit " + unit);
}

Wrk wrk(const std::string& url, int connections, const std::string& script = {}) {
  parlowen::process::Command cmd("wrk", {"-t", connections > 1 ? "2" : "1", "-c", std::to_string(connections), "-d",
                                         kDuration, "--latency"});
  if (!script.empty()) cmd.arg("-s").arg(script);
  cmd.arg(url);
  auto out = parlowen::process::run(std::move(cmd));
  if (!out || !out->status.success()) die("wrk failed: " + (out ? out->stderr_text : out.error().display()));
  std::smatch m;
  Wrk w;
  if (!std::regex_search(out->stdout_text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) die(out->stdout_text);
  w.rps = std::stod(m[1]);
  if (!std::regex_search(out->stdout_text, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s)\n)"))) die(out->stdout_text);
  w.p50_s = seconds(m[1], m[2]);
  if (out->stdout_text.find("Non-2xx") != std::string::npos) die("wrk saw refusals:\n" + out->stdout_text);
  return w;
}

struct Setup {
  Setup() {
    spdlog::set_level(spdlog::level::warn);
    app = FakeApp::create();
    if (!app) die("no app");
    std::ofstream lua(app->dir() / "tokens.lua");
    lua << "local tokens = {";
    for (int i = 0; i < kTokens; ++i) {
      const auto t = parlowen::api::auth::generate_token();
      if (!parlowen::db::api_tokens::create(app->db(), t, "bench", std::nullopt)) die("token");
      lua << "\"" << t << "\",";
      if (i == 0) direct_token = t;
    }
    lua << "}\nlocal i = 0\nrequest = function()\n  i = i % #tokens + 1\n"
           "  return wrk.format(\"GET\", nil, {[\"Authorization\"] = \"Bearer \" .. tokens[i]})\nend\n";
    lua.close();
    script = (app->dir() / "tokens.lua").string();
    auto started = app->runtime().block_on(parlowen::commands::api::start_api_server(app, 0));
    if (!started) die(started.error());
    api = "http://127.0.0.1:" + std::to_string(*started->port);

    auto conn = parlowen::db::connection::open(app->dir() / "data");
    if (!conn || !parlowen::db::connection::sync_normal(*conn)) die("direct connection");
    direct = std::move(*conn);

    reference_runtime = std::make_unique<parlowen::runtime::Runtime>(4, 2);
    acceptor = std::make_unique<tcp::acceptor>(reference_runtime->executor(),
                                               tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    reference = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
    asio::co_spawn(reference_runtime->executor(), hello_accept(*acceptor), asio::detached);
  }

  // One direct token check on the same file, as a request's check does it.
  double validate_once() {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = parlowen::db::api_tokens::validate(direct, direct_token);
    if (!r || !*r) die("validate");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  std::shared_ptr<FakeApp> app;
  std::string api, reference, script, direct_token;
  parlowen::db::Connection direct;
  std::unique_ptr<parlowen::runtime::Runtime> reference_runtime;
  std::unique_ptr<tcp::acceptor> acceptor;
};

Setup& setup() {
  static Setup* s = new Setup;  // the servers run until the process ends
  return *s;
}

void BM_InfoRequestsPerSecond(benchmark::State& state) {
  auto& s = setup();
  parlowen::bench::Pairs pairs;
  for (auto _ : state) {
    Wrk ours, ref;
    if (pairs.ours_first_next()) {
      ours = wrk(s.api + "/api/info", 64);
      ref = wrk(s.reference + "/", 64);
    } else {
      ref = wrk(s.reference + "/", 64);
      ours = wrk(s.api + "/api/info", 64);
    }
    // Seconds per request, so that the ratio reads as for times: below 2 means at least half
    // the reference's rate.
    pairs.add(1 / ours.rps, 1 / ref.rps);
    state.SetIterationTime(1 / ours.rps);
    state.counters["ours_rps"] = ours.rps;
    state.counters["reference_rps"] = ref.rps;
  }
  pairs.report(state, "reference");
}
BENCHMARK(BM_InfoRequestsPerSecond)->Iterations(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TokenCheckedStatusLatency(benchmark::State& state) {
  auto& s = setup();
  parlowen::bench::Pairs pairs;
  std::vector<double> shares;
  for (auto _ : state) {
    Wrk ours, ref;
    if (pairs.ours_first_next()) {
      ours = wrk(s.api + "/api/recording/status", 1, s.script);
      ref = wrk(s.reference + "/", 1);
    } else {
      ref = wrk(s.reference + "/", 1);
      ours = wrk(s.api + "/api/recording/status", 1, s.script);
    }
    std::vector<double> checks;
    for (int i = 0; i < 200; ++i) checks.push_back(s.validate_once());
    const double check = parlowen::bench::Pairs::median(checks);
    pairs.add(ours.p50_s, ref.p50_s + check);
    shares.push_back(check / ours.p50_s);
    state.SetIterationTime(ours.p50_s);
    state.counters["ours_p50_us"] = ours.p50_s * 1e6;
    state.counters["reference_p50_us"] = ref.p50_s * 1e6;
    state.counters["validate_us"] = check * 1e6;
  }
  pairs.report(state, "reference_plus_validate");
  state.counters["token_check_share"] = parlowen::bench::Pairs::median(shares);
}
BENCHMARK(BM_TokenCheckedStatusLatency)->Iterations(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

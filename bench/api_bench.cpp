// The local HTTP API under wrk, against a bare Beast hello-world on a runtime of the same
// size in the same run (same wrk threads, connections and duration), in alternating pairs:
//   - GET /api/info at 64 connections: requests per second, ours over the reference's;
//   - GET /api/recording/status at 1 connection, 2,000 tokens rotated by a wrk script so the
//     limit never answers: p50 latency over the p50 of the same Beast server checking each
//     token plainly (one prepared SELECT and the use stamp, on its own connection to the
//     same file, same tokens); the share of our token check (its lookup and stamp timed
//     directly) in our p50, and our check's time over the reference check's;
//   - GET /api/sessions/{id}/context and /transcript/text of a session with 1,000 segments
//     and 3 summaries at 1 connection, tokens rotated as above: p50 over (the checked
//     reference's p50 + the same reads and JSON writing called directly), and the shares of
//     the reads, the writing and the token check in our p50;
//   - GET /api/recording/status at 8 connections, tokens rotated, and GET /api/info at 64
//     connections, each on the server with its time limits per connection phase against the
//     same server started without them: requests per second and the servers' CPU time per
//     request, ours over the unlimited one's.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/auth.h"
#include "api/routes_sessions.h"
#include "api/server.h"
#include "api/types.h"
#include "commands/api.h"
#include "db/api_tokens.h"
#include "db/connection.h"
#include "db/segments.h"
#include "db/summaries.h"
#include "http/listener.h"
#include "json_util.h"
#include "pairs.h"
#include "process.h"
#include "runtime.h"
#include "state.h"
#include "support/fake_app.h"
#include "wrk.h"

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

// The reference's token check, written plainly on its own connection to the same file: one
// prepared SELECT finds the active token, one prepared UPDATE stamps its use (our check
// stamps every use too).
class ReferenceCheck {
 public:
  explicit ReferenceCheck(parlowen::db::Connection conn) : conn_(std::move(conn)) {
    prepare("SELECT id FROM api_tokens WHERE token = ?1 AND is_active = 1", &find_);
    prepare("UPDATE api_tokens SET last_used_at = CURRENT_TIMESTAMP WHERE id = ?1", &stamp_);
  }
  ReferenceCheck(const ReferenceCheck&) = delete;
  ReferenceCheck& operator=(const ReferenceCheck&) = delete;
  ~ReferenceCheck() {
    sqlite3_finalize(find_);
    sqlite3_finalize(stamp_);
  }

  // The Authorization header's value: true when it carries an active token.
  bool operator()(std::string_view authorization) {
    constexpr std::string_view kScheme = "Bearer ";
    if (!authorization.starts_with(kScheme)) return false;
    const auto token = authorization.substr(kScheme.size());
    std::lock_guard lock(mutex_);
    sqlite3_bind_text(find_, 1, token.data(), static_cast<int>(token.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(find_) == SQLITE_ROW;
    const sqlite3_int64 id = found ? sqlite3_column_int64(find_, 0) : 0;
    sqlite3_reset(find_);
    if (!found) return false;
    sqlite3_bind_int64(stamp_, 1, id);
    const bool stamped = sqlite3_step(stamp_) == SQLITE_DONE;
    sqlite3_reset(stamp_);
    return stamped;
  }

 private:
  void prepare(const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v3(conn_.raw(), sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK) die(sql);
  }

  parlowen::db::Connection conn_;
  std::mutex mutex_;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* stamp_ = nullptr;
};

// The reference: keep-alive HTTP/1.1, one fixed answer, each connection on its own strand;
// with a check, requests without an active token get 401.
parlowen::runtime::Task<void> hello(tcp::socket socket, ReferenceCheck* check) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    auto read = http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(read);
    if (ec) break;
    const bool allowed = check == nullptr || (*check)(req[http::field::authorization]);
    http::response<http::string_body> res{allowed ? http::status::ok : http::status::unauthorized, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = allowed ? "hello" : "no";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto write = http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    if (ec || !req.keep_alive()) break;
  }
}

parlowen::runtime::Task<void> hello_accept(tcp::acceptor& acceptor, ReferenceCheck* check) {
  for (;;) {
    auto accept = acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    tcp::socket socket = co_await std::move(accept);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, hello(std::move(socket), check), asio::detached);
  }
}

using parlowen::bench::Wrk;

Wrk wrk(const std::string& url, int connections, const std::string& script = {}) {
  return parlowen::bench::wrk(url, connections, kDuration, script);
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
    // The same server without time limits, for the limits' cost.
    parlowen::http::set_phase_limits({std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                      std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    auto bare = parlowen::api::server::ApiServer::start(app, 0);
    parlowen::http::set_phase_limits({});
    if (!bare) die(bare.error());
    unlimited = "http://127.0.0.1:" + std::to_string(bare->port());
    unlimited_server = std::make_unique<parlowen::api::server::ApiServer>(std::move(*bare));

    seed_session();

    auto conn = parlowen::db::connection::open(app->dir() / "data");
    if (!conn) die("direct connection");
    direct = std::move(*conn);

    auto check_conn = parlowen::db::connection::open(app->dir() / "data");
    if (!check_conn) die("reference check connection");
    check = std::make_unique<ReferenceCheck>(std::move(*check_conn));
    auto direct_check_conn = parlowen::db::connection::open(app->dir() / "data");
    if (!direct_check_conn) die("direct check connection");
    direct_check = std::make_unique<ReferenceCheck>(std::move(*direct_check_conn));

    reference_runtime = std::make_unique<parlowen::runtime::Runtime>(4, 2);
    const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    acceptor = std::make_unique<tcp::acceptor>(reference_runtime->executor(), any_port);
    reference = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
    asio::co_spawn(reference_runtime->executor(), hello_accept(*acceptor, nullptr), asio::detached);
    checked_acceptor = std::make_unique<tcp::acceptor>(reference_runtime->executor(), any_port);
    checked_reference = "http://127.0.0.1:" + std::to_string(checked_acceptor->local_endpoint().port());
    asio::co_spawn(reference_runtime->executor(), hello_accept(*checked_acceptor, check.get()), asio::detached);
  }

  // One direct token check on the same file, as a request's check does it.
  double token_check_once() {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = parlowen::db::api_tokens::find_active(direct, direct_token);
    if (!r || !*r || !parlowen::db::api_tokens::stamp_use(direct, (*r)->id)) die("token check");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // One direct reference check of the same token.
  double reference_check_once() {
    const auto t0 = std::chrono::steady_clock::now();
    if (!(*direct_check)("Bearer " + direct_token)) die("reference check");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // The measured session: 1,000 segments and 3 summaries.
  void seed_session() {
    auto& db = app->db();
    if (!db.execute("INSERT INTO sessions (title, status, duration_seconds) VALUES ('Bench', 'completed', 3000.0)"))
      die("session");
    session_id = db.last_insert_rowid();
    if (!db.execute_batch("BEGIN")) die("begin");
    for (int i = 0; i < 1000; ++i) {
      if (!db.execute("INSERT INTO segments (session_id, speaker_label, start_time_ms, end_time_ms, text, confidence) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, 0.9)",
                      session_id, i % 3 ? std::optional<std::string>("Speaker") : std::nullopt, i * 3000,
                      i * 3000 + 2500,
                      std::string("A sentence of an ordinary meeting, about this long, number ") + std::to_string(i)))
        die("segment");
    }
    for (int i = 0; i < 3; ++i) {
      if (!db.execute("INSERT INTO summaries (session_id, template_name, content) VALUES (?1, 'General', ?2)",
                      session_id, std::string(2000, 'x')))
        die("summary");
    }
    if (!db.execute_batch("COMMIT")) die("commit");
  }

  struct Direct {
    double reads = 0;
    double writing = 0;
  };

  // The context route's reads and writing, called directly on the same file.
  Direct context_once() {
    namespace types = parlowen::api::types;
    const auto t0 = std::chrono::steady_clock::now();
    auto session = parlowen::api::routes_sessions::query_session(direct, session_id);
    auto segments = parlowen::db::segments::get_by_session(direct, session_id);
    auto summaries = parlowen::db::summaries::get_by_session(direct, session_id);
    if (!session || !segments || !summaries) die("direct reads");
    const auto t1 = std::chrono::steady_clock::now();
    types::FullContextResponse out{
        std::move(*session), {types::to_responses(*segments)}, types::to_responses(*summaries)};
    const auto body = parlowen::json_util::dump(types::to_json(out));
    benchmark::DoNotOptimize(body.data());
    const auto t2 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count()};
  }

  // The transcript text route's reads and writing, called directly on the same file.
  Direct text_once() {
    const auto t0 = std::chrono::steady_clock::now();
    auto segments = parlowen::db::segments::get_by_session(direct, session_id);
    if (!segments) die("direct reads");
    const auto t1 = std::chrono::steady_clock::now();
    auto text = parlowen::api::routes_sessions::transcript_text(*segments);
    const auto body = parlowen::json_util::dump(parlowen::api::types::to_json(
        parlowen::api::types::TranscriptTextResponse{session_id, std::move(text), segments->size()}));
    benchmark::DoNotOptimize(body.data());
    const auto t2 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count()};
  }

  std::shared_ptr<FakeApp> app;
  std::int64_t session_id = 0;
  std::string api, reference, checked_reference, script, direct_token, unlimited;
  std::unique_ptr<parlowen::api::server::ApiServer> unlimited_server;
  parlowen::db::Connection direct;
  std::unique_ptr<ReferenceCheck> check, direct_check;
  std::unique_ptr<parlowen::runtime::Runtime> reference_runtime;
  std::unique_ptr<tcp::acceptor> acceptor, checked_acceptor;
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

// Our token check and the reference's, each timed directly on the same file: medians.
struct Checks {
  double ours = 0;
  double reference = 0;
};
Checks time_checks(Setup& s, int times) {
  std::vector<double> ours, reference;
  for (int i = 0; i < times; ++i) {
    ours.push_back(s.token_check_once());
    reference.push_back(s.reference_check_once());
  }
  return {parlowen::bench::Pairs::median(ours), parlowen::bench::Pairs::median(reference)};
}

void BM_TokenCheckedStatusLatency(benchmark::State& state) {
  auto& s = setup();
  parlowen::bench::Pairs pairs;
  std::vector<double> shares, check_ratios;
  for (auto _ : state) {
    Wrk ours, ref;
    if (pairs.ours_first_next()) {
      ours = wrk(s.api + "/api/recording/status", 1, s.script);
      ref = wrk(s.checked_reference + "/", 1, s.script);
    } else {
      ref = wrk(s.checked_reference + "/", 1, s.script);
      ours = wrk(s.api + "/api/recording/status", 1, s.script);
    }
    const auto checks = time_checks(s, 200);
    pairs.add(ours.p50_s, ref.p50_s);
    shares.push_back(checks.ours / ours.p50_s);
    check_ratios.push_back(checks.ours / checks.reference);
    state.SetIterationTime(ours.p50_s);
    state.counters["ours_p50_us"] = ours.p50_s * 1e6;
    state.counters["reference_p50_us"] = ref.p50_s * 1e6;
    state.counters["validate_us"] = checks.ours * 1e6;
    state.counters["reference_check_us"] = checks.reference * 1e6;
  }
  pairs.report(state, "checked_reference");
  state.counters["token_check_share"] = parlowen::bench::Pairs::median(shares);
  state.counters["check_vs_reference_check"] = parlowen::bench::Pairs::median(check_ratios);
}
BENCHMARK(BM_TokenCheckedStatusLatency)->Iterations(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One route of the measured session against the reference plus its direct work.
void session_read_latency(benchmark::State& state, const std::string& tail, Setup::Direct (Setup::*direct)()) {
  auto& s = setup();
  const auto url = s.api + "/api/sessions/" + std::to_string(s.session_id) + tail;
  parlowen::bench::Pairs pairs;
  std::vector<double> read_shares, writing_shares, check_shares;
  for (auto _ : state) {
    Wrk ours, ref;
    if (pairs.ours_first_next()) {
      ours = wrk(url, 1, s.script);
      ref = wrk(s.checked_reference + "/", 1, s.script);
    } else {
      ref = wrk(s.checked_reference + "/", 1, s.script);
      ours = wrk(url, 1, s.script);
    }
    std::vector<double> reads, writings;
    for (int i = 0; i < 100; ++i) {
      const auto d = (s.*direct)();
      reads.push_back(d.reads);
      writings.push_back(d.writing);
    }
    using parlowen::bench::Pairs;
    const double check = time_checks(s, 100).ours, read = Pairs::median(reads), writing = Pairs::median(writings);
    pairs.add(ours.p50_s, ref.p50_s + read + writing);
    read_shares.push_back(read / ours.p50_s);
    writing_shares.push_back(writing / ours.p50_s);
    check_shares.push_back(check / ours.p50_s);
    state.SetIterationTime(ours.p50_s);
    state.counters["ours_p50_us"] = ours.p50_s * 1e6;
    state.counters["reference_p50_us"] = ref.p50_s * 1e6;
  }
  pairs.report(state, "checked_reference_plus_direct");
  state.counters["reads_share"] = parlowen::bench::Pairs::median(read_shares);
  state.counters["writing_share"] = parlowen::bench::Pairs::median(writing_shares);
  state.counters["token_check_share"] = parlowen::bench::Pairs::median(check_shares);
}

void BM_ContextLatency(benchmark::State& state) { session_read_latency(state, "/context", &Setup::context_once); }
BENCHMARK(BM_ContextLatency)->Iterations(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TranscriptTextLatency(benchmark::State& state) {
  session_read_latency(state, "/transcript/text", &Setup::text_once);
}
BENCHMARK(BM_TranscriptTextLatency)->Iterations(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Each reading of the rate table's clock is a minute after the last: the many requests of
// this benchmark never meet the limit (both servers share the table).
struct RacingRateClock {
  explicit RacingRateClock(parlowen::AppHandle& app) : limits(*app.state().api_rate_limits) {
    limits.set_clock([start = std::chrono::steady_clock::now(), n = std::make_shared<std::atomic<long>>(0)] {
      return start + std::chrono::minutes(++*n);
    });
  }
  ~RacingRateClock() { limits.set_clock(nullptr); }
  parlowen::api::auth::RateLimiter& limits;
};

// The process's CPU time so far: the servers run in it, wrk does not.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `path` on the server with its time limits against the same server without them, at
// `connections`, in alternating pairs; seconds per request, so 1.05 reads as 5 % fewer
// requests than without the limits. Beside it the servers' CPU time per request, which a
// busy machine's scheduling does not blur as much.
void limits_rate(benchmark::State& state, const std::string& path, int connections, const std::string& script) {
  auto& s = setup();
  RacingRateClock clock(*s.app);
  parlowen::bench::Pairs pairs;
  std::vector<double> cpu_ratios;
  for (auto _ : state) {
    Wrk ours, ref;
    double ours_cpu = 0, ref_cpu = 0;
    auto measured = [&](const std::string& base, double& cpu) {
      const double before = process_cpu_seconds();
      auto w = wrk(base + path, connections, script);
      cpu = (process_cpu_seconds() - before) / (w.rps * 2.0);  // kDuration is 2 s
      return w;
    };
    if (pairs.ours_first_next()) {
      ours = measured(s.api, ours_cpu);
      ref = measured(s.unlimited, ref_cpu);
    } else {
      ref = measured(s.unlimited, ref_cpu);
      ours = measured(s.api, ours_cpu);
    }
    pairs.add(1 / ours.rps, 1 / ref.rps);
    cpu_ratios.push_back(ours_cpu / ref_cpu);
    state.SetIterationTime(1 / ours.rps);
    state.counters["ours_rps"] = ours.rps;
    state.counters["unlimited_rps"] = ref.rps;
    state.counters["ours_cpu_us"] = ours_cpu * 1e6;
    state.counters["unlimited_cpu_us"] = ref_cpu * 1e6;
  }
  pairs.report(state, "unlimited");
  state.counters["cpu_ratio_median"] = parlowen::bench::Pairs::median(cpu_ratios);
}

// The token-checked rate the limits must keep: tokens rotated, 8 connections.
void BM_TimeLimitsTokenCheckedRate(benchmark::State& state) {
  limits_rate(state, "/api/recording/status", 8, setup().script);
}
BENCHMARK(BM_TimeLimitsTokenCheckedRate)->Iterations(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same without the database's work per request, where the limits' own cost shows most.
void BM_TimeLimitsInfoRate(benchmark::State& state) { limits_rate(state, "/api/info", 64, {}); }
BENCHMARK(BM_TimeLimitsInfoRate)->Iterations(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

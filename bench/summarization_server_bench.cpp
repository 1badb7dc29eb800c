// The real llama-server (built from deps/, installed through ensure_llama_server, the tiny
// model, one thread), in alternating pairs:
// - Generate: tokens per second of generate_inner with max_tokens 1024, against
//   `curl -N -o /dev/null` of the same request to the same engine. The model never samples
//   end-of-sequence, so both sides receive exactly 1024 tokens.
// - StartToReady: ensure_running + wait_for_health (probes every 500 ms) against the same
//   engine command started by the benchmark itself and probed every 10 ms; shows what the
//   500 ms poll costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "http/client.h"
#include "pairs.h"
#include "process.h"
#include "summarization/engine.h"
#include "summarization/server.h"
#include "support/test_engine.h"

namespace {

namespace engine = parlowen::summarization::engine;
namespace server = parlowen::summarization::server;
using parlowen::test::FakeApp;

constexpr std::uint32_t kTokens = 1024;
constexpr std::uint32_t kContext = 2048;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct Fixture {
  std::shared_ptr<FakeApp> app = FakeApp::create();
  parlowen::test::InstalledEngine installed = parlowen::test::install_test_engine(app);

  ~Fixture() { FakeApp::release(app); }

  server::Running ready() {
    server::Running r;
    {
      auto g = app->state().llama_server.lock();
      auto started = (*g)->ensure_running(installed.model, installed.models_dir, kContext);
      if (!started) die(started.error().display());
      r = *started;
    }
    if (!r.ready) {
      auto waited = app->runtime().block_on(server::wait_for_health(r.port, app->state().llama_server));
      if (!waited) die(waited.error().display());
    }
    return r;
  }
  void stop() { app->state().llama_server.lock().value()->stop(); }
};

const char* kSystem = "You write summaries.";
const char* kUser = "Summarise: the team met, reviewed the plan and agreed on the next steps.";

void BM_Generate(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f;
  const auto r = f.ready();
  parlowen::test::TempDir dir;
  const auto body_file = dir / "body.json";
  std::ofstream(body_file) << engine::request_body(kSystem, kUser, kTokens, true);
  const std::string url = "http://127.0.0.1:" + std::to_string(r.port) + "/v1/chat/completions";

  const std::vector<std::string> curl_args = {"-sS",
                                              "-N",
                                              "-o",
                                              "/dev/null",
                                              "-w",
                                              "%{http_code}",
                                              "-H",
                                              std::string("Authorization: Bearer ").append(r.api_key),
                                              "-H",
                                              "Content-Type: application/json",
                                              "--data-binary",
                                              std::string("@").append(body_file.string()),
                                              url};
  std::size_t pieces = 0;
  auto ours = [&] {
    pieces = 0;
    auto answer = f.app->runtime().block_on(engine::generate_inner(r.port, r.api_key, kSystem, kUser, kTokens, true,
                                                                   [&](const std::string&) { ++pieces; }));
    if (!answer) die("generate_inner failed: " + answer.error().display());
    // A piece that ends in a possible start of "<think>" reaches the callback with the next.
    if (pieces == 0 || pieces > kTokens) die("generate_inner received " + std::to_string(pieces) + " pieces");
  };
  auto reference = [&] {
    auto out = parlowen::process::run(parlowen::process::Command("curl", curl_args));
    if (!out || !out->status.success() || out->stdout_text != "200") die("curl failed");
  };
  ours();  // warm-up
  reference();
  parlowen::bench::Pairs pairs;
  for (auto _ : state) pairs.run(ours, reference);
  pairs.report(state, "curl");
  // Tokens per second, ours over curl's: the reciprocal of the time ratio (an odd number of
  // pairs, so the median pair is one pair).
  state.counters["ours_tokens_s"] = kTokens / (state.counters["ours_ms"] * 1e-3);
  state.counters["curl_tokens_s"] = kTokens / (state.counters["curl_ms"] * 1e-3);
  state.counters["tokens_s_ratio_median"] = 1.0 / state.counters["ratio_median"];
  f.stop();
}
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond)->Iterations(9);

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The engine command of the supervisor, started and probed by the benchmark itself.
void reference_start(const parlowen::test::InstalledEngine& e) {
  const auto port = std::to_string(free_port());
  parlowen::process::Command cmd((e.models_dir / "llama-server").string(),
                                 {"--model", e.model.string(), "--port", port, "--n-gpu-layers", "99", "--ctx-size",
                                  std::to_string(kContext), "--flash-attn", "on", "--host", "127.0.0.1"});
  cmd.set_env("LD_LIBRARY_PATH", e.models_dir.string()).set_env("LLAMA_API_KEY", "0123456789abcdef0123456789abcdef");
  for (const auto& [k, v] : parlowen::test::test_engine_env()) cmd.set_env(k, v);
  auto child = parlowen::process::spawn(std::move(cmd));
  if (!child) die(child.error().display());
  parlowen::http::Config config;
  config.proxy_from_environment = false;
  auto client = parlowen::http::Client::create(config);
  parlowen::http::Request health;
  health.url = "http://127.0.0.1:" + port + "/health";
  for (;;) {
    auto head = client->send(
        health, [](const parlowen::http::Head&) { return true; }, [](std::string_view) { return true; });
    if (head && head->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)child->kill();
  (void)child->wait();
}

void BM_StartToReady(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f;
  parlowen::bench::Pairs pairs;
  for (auto _ : state) {
    pairs.run(
        [&] {
          f.ready();
          f.stop();
        },
        [&] { reference_start(f.installed); });
  }
  pairs.report(state, "poll10ms");
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

#include "summarization/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "runtime.h"
#include "summarization/engine.h"
#include "support/checks.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace parlowen::summarization::server {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::process_state;
using test::read_file;

constexpr const char* kExited = "llama-server process exited unexpectedly. Check logs for details.";

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// A stand-in engine (tests/fixtures/stand_in_llama_server) installed as `llama-server`.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(PARLOWEN_STAND_IN, dir / "llama-server");
    std::ofstream(model) << "not read by the stand-in";
  }
  void TearDown() override {
    if (auto g = engine.lock()) (*g)->stop();
  }

  void mode(const std::string& m) {
    auto g = engine.lock();
    (*g)->extra_env = {{"PARLOWEN_STAND_IN_MODE", m},
                       {"PARLOWEN_STAND_IN_READY", (dir / "ready").string()},
                       {"PARLOWEN_STAND_IN_LOG", requests_log.string()}};
  }
  Result<Running> ensure() {
    auto g = engine.lock();
    return (*g)->ensure_running(model, dir.path(), 512);
  }
  Result<void> wait(std::uint16_t port, std::chrono::milliseconds deadline = kHealthDeadline) {
    return rt.block_on(wait_for_health(port, engine, deadline));
  }
  std::string requests() const { return read_file(requests_log); }

  // Declared first and so destroyed last: the paths below are built from it, and the engine member
  // goes before its folder does.
  test::TempDir dir;
  fs::path model = dir / "model.gguf";
  fs::path requests_log = dir / "requests.log";
  GuardedServer engine{std::make_unique<LlamaServer>()};
  runtime::Runtime rt{2, 1};
};

TEST_F(StandIn, SilentListenerEndsTheWaitAtItsDeadlineAndTheNextCallWaitsAgain) {
  mode("mute");
  auto first = ensure();
  ASSERT_TRUE(first);
  // Each probe gets its own time limit, so a listener that never answers cannot hold the wait.
  const auto waited = wait(first->port, std::chrono::milliseconds(2500));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display(), "llama-server failed to become ready within 60 seconds");
  // A wait that ran out does not stop the engine: the next call gets the same process, with
  // `ready` still false, and must wait once more.
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, first->port);
  EXPECT_EQ(again->api_key, first->api_key);
  EXPECT_FALSE(again->started);
  EXPECT_FALSE(again->ready);
}

TEST_F(StandIn, TalkativeEngineIsReadAndStaysResponsive) {
  test::LogCapture log;
  mode("noisy");
  auto running = ensure();
  ASSERT_TRUE(running);
  // The engine can answer while it floods its output because the supervisor keeps reading. A full
  // pipe would block the engine on its next write, and the health check with it.
  ASSERT_TRUE(wait(running->port));
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ready);
  EXPECT_FALSE(again->started);
  EXPECT_TRUE(eventually([&] { return log.count("INFO llama_server: stand-in listening") == 1; }));
  // Every line of the flood, invalid bytes replaced, reaches the log.
  EXPECT_TRUE(eventually([&] {
    return log.count(
               "INFO llama_server: a line of engine chatter \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD with bytes "
               "that are not UTF-8") == 12000u;
  }));
}

TEST_F(StandIn, TakenPortIsDrawnAgain) {
  test::HttpsServer other(test::HttpsServer::Scheme::Http);
  other.route("/health", test::HttpsServer::Reply::with(200, "{\"status\":\"ok\"}"));
  mode("ok");
  // The probe server binds a port and is gone when the lambda returns, which leaves a number that
  // was free a moment ago.
  const std::uint16_t free_one = [] {
    test::HttpsServer probe(test::HttpsServer::Scheme::Http);
    return probe.port();
  }();
  int draws = 0;
  {
    auto g = engine.lock();
    (*g)->draw_port = [&] { return ++draws < 3 ? other.port() : free_one; };
  }
  // Draws one and two give the taken port and are turned down; the third gives free_one. The draw
  // function refers to locals of this test, so no start may happen after its end.
  auto running = ensure();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->port, free_one);
  EXPECT_EQ(draws, 3);
  ASSERT_TRUE(wait(running->port));
  EXPECT_EQ(other.hits("/health"), 0u);
}

TEST_F(StandIn, AnAnswerFromAnotherProgramOnThePortIsNotTheEngine) {
  // The engine cannot bind the port that another program holds and exits; that program
  // answers the health check once the engine has ended.
  std::atomic<pid_t> engine_pid{0};
  test::HttpsServer other(test::HttpsServer::Scheme::Http);
  other.route("/health", [&](const std::string&) {
    // 'Z' is a process that has ended but has not been reaped. Holding the answer until then makes
    // the 200 arrive after the engine's end, a case that a check made before the request would
    // miss.
    eventually([&] { return engine_pid != 0 && process_state(engine_pid) == 'Z'; });
    return test::HttpsServer::Reply::with(200, "{\"status\":\"ok\"}");
  });
  mode("ok");
  {
    auto g = engine.lock();
    (*g)->draw_port = [&] { return other.port(); };
  }
  auto running = ensure();
  ASSERT_TRUE(running);
  // The draws give the same taken port each time, so the supervisor settles for it in the end and
  // starts the engine there.
  ASSERT_EQ(running->port, other.port());
  // The handler waits for a pid other than 0, which is known once ensure() has returned. It runs
  // beside this thread, hence the atomic.
  engine_pid = *engine.lock().value()->pid();
  const auto waited = wait(running->port);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display(), kExited);
  EXPECT_FALSE(engine.lock().value()->is_running());
}

// With an engine that is still loading, every caller waits, not only the one that started it.
TEST_F(StandIn, EveryCallerWaitsForAnEngineThatIsStillLoading) {
  mode("gated");
  auto first = ensure();
  auto second = ensure();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->started);
  EXPECT_FALSE(second->started);
  EXPECT_FALSE(second->ready);

  // Does what a caller does: wait unless ready, then ask. The coroutine reaches its captures
  // through this closure, which therefore has to live until both futures are done.
  auto summary = [&](Running r) -> runtime::Task<Result<std::string>> {
    if (!r.ready) {
      auto waited = wait_for_health(r.port, engine);
      auto ready = co_await std::move(waited);
      if (!ready) co_return error::fail(ready.error());
    }
    auto sent = engine::generate_inner(r.port, r.api_key, "system", "user", 16, true, {});
    co_return co_await std::move(sent);
  };
  auto a = boost::asio::co_spawn(rt.executor(), summary(*first), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt.executor(), summary(*second), boost::asio::use_future);
  // Open once both have probed twice or more (or one of them gave up).
  ASSERT_TRUE(eventually([&] {
    return count_lines(requests(), "/health") >= 4 ||
           a.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  std::ofstream(dir / "ready") << "";
  const auto ra = a.get();
  const auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().display();
  ASSERT_TRUE(rb) << rb.error().display();
  EXPECT_EQ(*ra, "stand-in");
  EXPECT_EQ(*rb, "stand-in");
  EXPECT_EQ(count_lines(requests(), "/v1/chat/completions"), 2u);
}

TEST_F(StandIn, StopWithoutAChildLogsNothing) {
  test::LogCapture log;
  auto g = engine.lock();
  (*g)->model_path = model;
  (*g)->ctx_size = 512;
  (*g)->stop();
  // The log line depends on a child, the reset does not: a model and context size set by hand are
  // cleared either way, so a later call cannot take them for those of a running engine.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE((*g)->model_path);
  EXPECT_EQ((*g)->ctx_size, 0u);
}

// The engine dies with the program that started it, also when that program is killed.
TEST_F(StandIn, EngineEndsWhenItsProgramIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come to this process
  std::mutex mutex;
  std::string printed;
  process::Command probe(PARLOWEN_ORPHAN_PROBE, {dir.path().string(), model.string()});
  probe.stdout_sink = process::Sink::Lines;
  probe.on_stdout_line = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    // "engine pid " is 11 characters, so the rest is the number. The line is stored while the test
    // polls for it, hence the mutex.
    if (line.starts_with("engine pid ")) printed = std::string(line.substr(11));
  };
  auto child = process::spawn(std::move(probe));
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !printed.empty();
  }));
  const pid_t engine_pid = std::stoi(printed);
  ASSERT_EQ(process_state(engine_pid) == 0, false);
  // SIGKILL gives the probe no chance to call stop(), so no cleanup in that program can be what
  // ends the engine.
  ASSERT_TRUE(child->kill(SIGKILL));
  ASSERT_TRUE(child->wait());

  int status = 0;
  // waitpid works on the engine because this process, as subreaper, becomes its parent after the
  // probe's death; otherwise it would fail with ECHILD.
  const bool reaped = eventually([&] { return ::waitpid(engine_pid, &status, WNOHANG) == engine_pid; });
  if (!reaped) {
    ::kill(engine_pid, SIGKILL);
    ::waitpid(engine_pid, &status, 0);
  }
  EXPECT_TRUE(reaped) << "the engine outlived the program that started it";
  // Tells something only together with the check above, since the fallback sends SIGKILL too.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Supervisor, AnEngineThatCannotStartIsNamed) {
  test::TempDir dir;
  LlamaServer server;
  const auto missing = server.ensure_running(dir / "m.gguf", dir.path(), 512);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "llama-server binary not found at " + (dir / "llama-server").string() + ". Please download it first.");

  std::ofstream(dir / "llama-server") << "#!/bin/sh\n";
  // The file is found but has no execute bit, so the lookup passes and the start fails with
  // EACCES, 13.
  fs::permissions(dir / "llama-server", fs::perms(0644));
  const auto denied = server.ensure_running(dir / "m.gguf", dir.path(), 512);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "Failed to spawn llama-server: Permission denied (os error 13)");
  EXPECT_FALSE(server.is_running());
}

// Ports the kernel may give to a connection made elsewhere before the engine binds are drawn
// again; after 20 draws inside the range, the last stands.
TEST(Supervisor, PortsInTheOutgoingRangeAreDrawnAgain) {
  struct Case {
    std::vector<std::uint16_t> draws;
    std::uint16_t port;
    std::size_t drawn;
  };
  // Both ends belong to the range: 32767 passes at once, while 32768, 60999 and 40000 are refused
  // and 61000, the fourth draw, is taken. The last case offers 25 equal draws and must stop at 20.
  const std::vector<Case> cases = {
      {{32767}, 32767, 1},
      {{32768, 60999, 40000, 61000}, 61000, 4},
      {{59999, 10000}, 10000, 2},
      {std::vector<std::uint16_t>(25, 40000), 40000, 20},
  };
  for (const auto& c : cases) {
    std::size_t drawn = 0;
    const auto port = draw_outside([&] { return c.draws.at(drawn++); }, {32768, 60999});
    EXPECT_EQ(port, c.port) << c.draws.front();
    EXPECT_EQ(drawn, c.drawn) << c.draws.front();
  }
  const auto [low, high] = outgoing_port_range();
  EXPECT_LE(low, high);
}

}  // namespace
}  // namespace parlowen::summarization::server

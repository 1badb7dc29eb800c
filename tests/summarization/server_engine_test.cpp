// The supervisor, the install and the chat client on the real llama-server (built from the
// llama.cpp source in deps/, installed through ensure_llama_server) with a tiny model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "commands/summary.h"
#include "events.h"
#include "http/client.h"
#include "models/manager.h"
#include "summarization/engine.h"
#include "summarization/server.h"
#include "support/checks.h"
#include "support/log_capture.h"
#include "support/test_engine.h"
#include "text.h"

namespace parlowen::summarization::server {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::FakeApp;
using test::process_alive;
using test::read_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kExited = "llama-server process exited unexpectedly. Check logs for details.";

// The NUL-separated entries of /proc/<pid>/<name>.
std::vector<std::string> proc_list(pid_t pid, const char* name) {
  const auto raw = read_file("/proc/" + std::to_string(pid) + "/" + name);
  std::vector<std::string> out;
  std::string item;
  for (char c : raw) {
    // An entry is added at its closing NUL, so empty arguments are kept as empty strings, while
    // bytes after the last NUL would be left out.
    if (c == '\0') {
      out.push_back(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  return out;
}

// One app with the engine installed for the whole suite; each test stops what it started.
class RealEngine : public ::testing::Test {
 protected:
  // The app and the installed files are shared by the tests of this suite, so a test that moves a
  // file others need must put it back.
  static void SetUpTestSuite() {
    app_ = FakeApp::create();
    installed_ = test::install_test_engine(app_);
  }
  static void TearDownTestSuite() { FakeApp::release(app_); }
  // Without the stop, the next test could be handed this test's engine: the same model and context
  // size mean reuse, with the old command line and environment.
  void TearDown() override {
    if (auto g = app_->state().llama_server.lock()) (*g)->stop();
  }

  GuardedServer& engine() { return app_->state().llama_server; }
  // Holds the lock for this call alone. Success means that the process was started or reused, not
  // that its model is loaded, so wait() has to come before a request.
  Result<Running> ensure(const fs::path& model, std::uint32_t ctx = 2048) {
    auto g = engine().lock();
    return (*g)->ensure_running(model, installed_.models_dir, ctx);
  }
  Result<void> wait(std::uint16_t port) { return app_->runtime().block_on(wait_for_health(port, engine())); }
  // The temporary guard lives to the end of the expression, so the lock is free again on return.
  // The result is empty after a stop and after a wait that found the engine ended.
  std::optional<pid_t> pid() { return engine().lock().value()->pid(); }
  // A ready engine on `model`.
  Running ready(const fs::path& model, std::uint32_t ctx = 2048) {
    auto r = ensure(model, ctx);
    EXPECT_TRUE(r) << r.error().display();
    auto w = wait(r->port);
    EXPECT_TRUE(w) << w.error().display();
    return *r;
  }
  // Writes each kind of model once and hands out the same path from then on; `p` refers into the
  // map, so the assignment fills the cache. A stable path matters, as reuse of the engine goes by
  // model and context size.
  fs::path model(test::LlamaModelKind kind) {
    static std::map<test::LlamaModelKind, fs::path> written;
    auto& p = written[kind];
    if (p.empty())
      p = test::write_test_model(installed_.models_dir / ("tiny-" + std::to_string(int(kind)) + ".gguf"), kind);
    return p;
  }

  struct Reply {
    Result<std::string> answer;
    std::vector<std::string> pieces;
  };
  Reply generate(const Running& r, std::string user, std::uint32_t max_tokens, bool thinking = true,
                 std::string key = {}) {
    Reply reply{std::string(), {}};
    // The callback writes through a pointer into the local reply. This holds because block_on
    // returns after the whole exchange is over, so no piece arrives once `reply` is handed back.
    auto* pieces = &reply.pieces;
    reply.answer = app_->runtime().block_on(
        engine::generate_inner(r.port, key.empty() ? r.api_key : key, "You write summaries.", std::move(user),
                               max_tokens, thinking, [pieces](const std::string& p) { pieces->push_back(p); }));
    return reply;
  }

  static inline std::shared_ptr<FakeApp> app_;
  static inline test::InstalledEngine installed_;
};

TEST_F(RealEngine, InstalledFlatFromTheReleaseArchive) {
  const auto& dir = installed_.models_dir;
  EXPECT_EQ(fs::status(dir / "llama-server").permissions(), fs::perms(0755));
  for (const auto& e : fs::directory_iterator(test::built_engine().bin_dir)) {
    const auto name = e.path().filename().string();
    if (!binary::is_library_name(name)) continue;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "llama-server.tar.gz"));
  EXPECT_FALSE(fs::exists(dir / "_llama_server_extract"));
}

TEST_F(RealEngine, CommandLineEnvironmentAndLogLines) {
  // The two variables set next are in force while the engine is started, since a child takes its
  // environment at that moment. They ask for another address and another key; neither may reach
  // the engine.
  test::LogCapture log;
  ::setenv("LLAMA_ARG_HOST", "0.0.0.0", 1);
  ::setenv("LLAMA_API_KEY", "wrong", 1);
  auto started = ensure(model(test::LlamaModelKind::Plain), 1024);
  ::unsetenv("LLAMA_ARG_HOST");
  ::unsetenv("LLAMA_API_KEY");
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_TRUE(wait(started->port));
  const pid_t p = *pid();
  const auto m = model(test::LlamaModelKind::Plain).string();
  const auto port = std::to_string(started->port);

  // The whole argument list is compared in order, so an extra option fails too. The API key is not
  // in it: it goes through the environment, checked below.
  EXPECT_EQ(proc_list(p, "cmdline"),
            (std::vector<std::string>{(installed_.models_dir / "llama-server").string(), "--model", m, "--port", port,
                                      "--n-gpu-layers", "99", "--ctx-size", "1024", "--flash-attn", "on", "--host",
                                      "127.0.0.1"}));
  std::map<std::string, std::string> llama_vars;
  std::optional<std::string> library_path;
  for (const auto& entry : proc_list(p, "environ")) {
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    if (name.starts_with("LLAMA_")) llama_vars[name] = entry.substr(eq + 1);
    if (name == "LD_LIBRARY_PATH") library_path = entry.substr(eq + 1);
  }
  // Comparing the whole map shows that the inherited LLAMA_ARG_HOST is gone and that LLAMA_API_KEY
  // carries the key made for this start, not "wrong".
  EXPECT_EQ(llama_vars,
            (std::map<std::string, std::string>{{"LLAMA_API_KEY", started->api_key}, {"LLAMA_ARG_THREADS", "1"}}));
  EXPECT_EQ(library_path, installed_.models_dir.string());
  EXPECT_THAT(started->api_key, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_GE(started->port, 10000);
  EXPECT_LE(started->port, 59999);

  const auto lines = log.lines();
  const auto start_line = std::find(lines.begin(), lines.end(),
                                    "INFO parlowen_lib::summarization::server: Starting llama-server on port " + port +
                                        " with model " + m + " (ctx_size=1024)");
  const auto ready_line = std::find(lines.begin(), lines.end(),
                                    "INFO parlowen_lib::summarization::server: llama-server is ready on port " + port);
  // Both must be found first: a missing ready line would leave its iterator at the end, where the
  // order check would still pass.
  EXPECT_NE(start_line, lines.end());
  EXPECT_NE(ready_line, lines.end());
  EXPECT_LT(start_line, ready_line);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("INFO llama_server: "); }));
}

TEST_F(RealEngine, MaxTokensBoundsTheReply) {
  const auto r = ready(model(test::LlamaModelKind::Plain));
  const auto reply = generate(r, "Summarise: we met and agreed on the plan.", 64);
  ASSERT_TRUE(reply.answer) << reply.answer.error().display();
  EXPECT_FALSE(reply.answer->empty());
  EXPECT_TRUE(text::is_valid_utf8(*reply.answer));
  // One piece per token, except that a piece ending in a possible start of "<think>" is held
  // back and handed on with the next one, or by itself after the last.
  std::string joined;
  for (const auto& p : reply.pieces) joined += p;
  // Each '<' may have held one piece back and merged it with the next, so their count is the slack
  // allowed below 64: with three of them, 61 pieces are enough.
  const auto held = static_cast<std::size_t>(std::count(joined.begin(), joined.end(), '<'));
  ASSERT_FALSE(reply.pieces.empty());
  // True if the last piece is itself a beginning of "<think>", such as "<" or "<th": text held
  // back to the end and then handed on alone, which can make 65.
  const bool held_at_end = std::string_view("<think>").starts_with(reply.pieces.back());
  EXPECT_LE(reply.pieces.size(), held_at_end ? 65u : 64u) << ::testing::PrintToString(reply.pieces);
  EXPECT_GE(reply.pieces.size() + held, 64u);
}

TEST_F(RealEngine, AReplyEndsAtTheModelsEndOfTextWellWithinMaxTokens) {
  const auto r = ready(model(test::LlamaModelKind::Brief));
  // The text is the same with thinking on and off. Its seven words arrive as seven pieces, far
  // below the limit of 1536, and the end of the text adds no piece of its own.
  for (const bool thinking : {true, false}) {
    SCOPED_TRACE(thinking);
    const auto reply = generate(r, "Summarise: we met and agreed on the plan.", 1536, thinking);
    ASSERT_TRUE(reply.answer) << reply.answer.error().display();
    EXPECT_EQ(*reply.answer, "We ship the new version on Friday");
    EXPECT_EQ(reply.pieces.size(), 7u);
  }
}

TEST_F(RealEngine, SameModelAndContextReuseTheEngine) {
  const auto first = ready(model(test::LlamaModelKind::Plain));
  const auto p = *pid();
  const auto second = ensure(model(test::LlamaModelKind::Plain));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port, first.port);
  EXPECT_EQ(second->api_key, first.api_key);
  EXPECT_FALSE(second->started);
  EXPECT_TRUE(second->ready);
  EXPECT_EQ(*pid(), p);
  // The same file under another spelling is the same model.
  const auto third =
      ensure(fs::path("/") += installed_.models_dir / "." / model(test::LlamaModelKind::Plain).filename());
  // `+=` adds text without a separator, so the path spelled here has an extra slash in front and a
  // "/./" inside. Reuse therefore cannot rest on comparing the paths as plain text.
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->started);
}

// The context size is a command-line option of the engine, so the supervisor has to end the
// running process and start another to change it.
TEST_F(RealEngine, AnotherContextSizeReplacesTheEngine) {
  const auto first = ready(model(test::LlamaModelKind::Plain), 1024);
  const auto old_pid = *pid();
  test::LogCapture log;
  const auto second = ensure(model(test::LlamaModelKind::Plain), 2048);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->started);
  EXPECT_EQ(log.count("INFO parlowen_lib::summarization::server: Stopping llama-server (pid " +
                      std::to_string(old_pid) + ")"),
            1u);
  EXPECT_NE(second->api_key, first.api_key);
  EXPECT_NE(*pid(), old_pid);
  // Checked without polling: the old process must be gone by the time ensure() returns.
  EXPECT_FALSE(process_alive(old_pid));
  ASSERT_TRUE(wait(second->port));
}

TEST_F(RealEngine, AnEngineKilledFromOutsideIsStartedAgainWithoutAStop) {
  ready(model(test::LlamaModelKind::Plain));
  const auto old_pid = *pid();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  test::LogCapture log;
  // The death may be noticed a moment after the signal. Calling ensure() before the supervisor
  // sees it could hand back the dying engine as a reusable one.
  ASSERT_TRUE(eventually([&] { return !engine().lock().value()->is_running(); }));
  const auto again = ensure(model(test::LlamaModelKind::Plain));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->started);
  for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("Stopping llama-server")));
  ASSERT_TRUE(wait(again->port));
}

TEST_F(RealEngine, AChangedModelWithTheExecutableGoneStopsTheOldEngineFirst) {
  ready(model(test::LlamaModelKind::Plain));
  const auto old_pid = *pid();
  const auto exe = installed_.models_dir / "llama-server";
  const auto kept = installed_.models_dir / "llama-server.kept";
  // Renaming does not disturb the running engine, which keeps its open file; it is the next start
  // that fails to find the program.
  fs::rename(exe, kept);
  test::LogCapture log;
  const auto r = ensure(model(test::LlamaModelKind::Think));
  // Put back before the first ASSERT, which would leave the test early and the shared install
  // without its executable.
  fs::rename(kept, exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "llama-server binary not found at " + exe.string() + ". Please download it first.");
  EXPECT_EQ(log.count("INFO parlowen_lib::summarization::server: Stopping llama-server (pid " +
                      std::to_string(old_pid) + ")"),
            1u);
  // The old engine is stopped before the program is looked up, so a failed change of model leaves
  // none running.
  EXPECT_FALSE(pid());
}

TEST_F(RealEngine, AModelFileThatIsNotGgufEndsTheWait) {
  const auto bad = installed_.models_dir / "not-a-model.gguf";
  std::ofstream(bad) << "this is no GGUF file";
  const auto r = ensure(bad);
  // Starting succeeds even with this file, because it is the engine that loads the model, and it
  // then ends. The failure therefore shows up in the wait, after which no pid is held.
  ASSERT_TRUE(r);
  const auto w = wait(r->port);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), kExited);
  EXPECT_FALSE(pid());
}

TEST_F(RealEngine, ThinkModelWithThinkingOffAnswersContent) {
  const auto r = ready(model(test::LlamaModelKind::Think));
  const auto reply = generate(r, "Summarise the meeting.", 32, false);
  ASSERT_TRUE(reply.answer) << reply.answer.error().display();
  EXPECT_FALSE(reply.answer->empty());
}

TEST_F(RealEngine, ErrorsOfTheEngineReachTheCaller) {
  const auto bytes = ready(model(test::LlamaModelKind::Bytes));
  const auto broken = generate(bytes, "Summarise the meeting.", 64);
  ASSERT_FALSE(broken.answer);
  EXPECT_EQ(
      broken.answer.error().display(),
      "Stream error from llama-server: The model produced output that does not match the expected peg-native format");

  // Another model replaces the engine, so the port and key in `bytes` are out of date from here
  // on. The small context of 256 tokens serves the overlong prompt below.
  const auto r = ready(model(test::LlamaModelKind::Plain), 256);
  const auto wrong_key = generate(r, "Summarise.", 8, true, std::string(32, '0'));
  ASSERT_FALSE(wrong_key.answer);
  EXPECT_THAT(wrong_key.answer.error().display(), StartsWith("llama-server returned error 401 Unauthorized: "));
  EXPECT_THAT(wrong_key.answer.error().display(), HasSubstr("Invalid API Key"));

  std::string long_text;
  // 400 times six words are 2,400 words against 256 tokens of context. The engine refuses this
  // before any streaming, so the caller sees status 400 and not a stream error.
  for (int i = 0; i < 400; ++i) long_text += "the meeting went on and on ";
  const auto too_long = generate(r, long_text, 8);
  ASSERT_FALSE(too_long.answer);
  EXPECT_THAT(too_long.answer.error().display(), StartsWith("llama-server returned error 400 Bad Request: "));
  EXPECT_THAT(too_long.answer.error().display(), HasSubstr("exceeds the available context size"));

  // The health check needs no key.
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  http::Request health;
  health.url = "http://127.0.0.1:" + std::to_string(r.port) + "/health";
  const auto head = client->send(
      health, [](const http::Head&) { return true; }, [](std::string_view) { return true; });
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST_F(RealEngine, KillingTheEngineMidReplyKeepsTheDeliveredPieces) {
  const auto r = ready(model(test::LlamaModelKind::Plain));
  const pid_t p = *pid();
  std::vector<std::string> pieces;
  std::mutex mutex;
  std::atomic<bool> killed{false};
  auto answer = app_->runtime().block_on(engine::generate_inner(r.port, r.api_key, "You write summaries.", "Summarise.",
                                                                4096, true, [&](const std::string& piece) {
                                                                  std::lock_guard<std::mutex> lock(mutex);
                                                                  pieces.push_back(piece);
                                                                  // Fires at the eighth piece and, through `killed`,
                                                                  // no more than once. Pieces already on their way may
                                                                  // still arrive, so the test asks for at least eight.
                                                                  if (pieces.size() == 8 && !killed.exchange(true))
                                                                    ::kill(p, SIGKILL);
                                                                }));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().display(), StartsWith("Stream error from llama-server: "));
  EXPECT_GE(pieces.size(), 8u);
  EXPECT_LT(pieces.size(), 4096u);
}

TEST(RealEngineApp, DroppingTheAppStopsTheEngine) {
  auto app = FakeApp::create();
  const auto installed = test::install_test_engine(app);
  pid_t p = 0;
  {
    // The lock is held in this block alone, so it is free when the app is released. There is no
    // health wait: an engine that is still loading has to be stopped as well.
    auto g = app->state().llama_server.lock();
    ASSERT_TRUE((*g)->ensure_running(installed.model, installed.models_dir, 512));
    p = *(*g)->pid();
  }
  ASSERT_TRUE(process_alive(p));
  FakeApp::release(app);
  EXPECT_FALSE(process_alive(p));
}

TEST(RealEngineApp, DownloadCommandInstallsTheReleaseOnceAndForceAgain) {
  test::LogCapture log;
  test::EngineHost host;
  auto app = FakeApp::create();
  // The client must accept the test server's certificate. The setting lies outside the app and
  // would outlive it, so it is reset after the second download.
  http::set_default_ca_bundle(host.server().ca_file());
  const auto dir = models::manager::models_dir(*app->app_cache_dir());
  auto first = app->runtime().block_on(commands::summary::download_llama_server_from(app, std::nullopt, host.source()));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(host.hits(), 1u);
  EXPECT_EQ(log.count("INFO parlowen_lib::summarization::binary: llama-server installed at " +
                      (dir / "llama-server").string()),
            1u);
  ASSERT_FALSE(app->events(events::kModelDownloadProgress).empty());
  EXPECT_EQ(app->events(events::kModelDownloadProgress).back().payload["model_id"], "llama-server");

  std::ofstream(dir / "libllama.so", std::ios::trunc) << "changed";
  auto again = app->runtime().block_on(commands::summary::download_llama_server_from(app, true, host.source()));
  http::set_default_ca_bundle(std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(host.hits(), 2u);
  // A forced install fetches the archive again and leaves a library file already in the folder as
  // it is. The executable must equal the built one byte for byte.
  EXPECT_EQ(read_file(dir / "libllama.so"), "changed");
  EXPECT_EQ(read_file(dir / "llama-server"), read_file(test::built_engine().bin_dir / "llama-server"));
  FakeApp::release(app);
}

}  // namespace
}  // namespace parlowen::summarization::server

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
#include <thread>

#include "commands/summary.h"
#include "events.h"
#include "http/client.h"
#include "models/manager.h"
#include "summarization/engine.h"
#include "summarization/server.h"
#include "support/log_capture.h"
#include "support/test_engine.h"
#include "text.h"

namespace parlowen::summarization::server {
namespace {

namespace fs = std::filesystem;
using test::FakeApp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kExited = "llama-server process exited unexpectedly. Check logs for details.";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The NUL-separated entries of /proc/<pid>/<name>.
std::vector<std::string> proc_list(pid_t pid, const char* name) {
  const auto raw = read_file("/proc/" + std::to_string(pid) + "/" + name);
  std::vector<std::string> out;
  std::string item;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  return out;
}

bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One app with the engine installed for the whole suite; each test stops what it started.
class RealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = FakeApp::create();
    installed_ = test::install_test_engine(app_);
  }
  static void TearDownTestSuite() { FakeApp::release(app_); }
  void TearDown() override {
    if (auto g = app_->state().llama_server.lock()) (*g)->stop();
  }

  Guarded<LlamaServer>& engine() { return app_->state().llama_server; }
  Result<Running> ensure(const fs::path& model, std::uint32_t ctx = 2048) {
    auto g = engine().lock();
    return (*g)->ensure_running(model, installed_.models_dir, ctx);
  }
  Result<void> wait(std::uint16_t port) { return app_->runtime().block_on(wait_for_health(port, engine())); }
  std::optional<pid_t> pid() { return engine().lock().value()->pid(); }
  // A ready engine on `model`.
  Running ready(const fs::path& model, std::uint32_t ctx = 2048) {
    auto r = ensure(model, ctx);
    EXPECT_TRUE(r) << r.error().display();
    auto w = wait(r->port);
    EXPECT_TRUE(w) << w.error().display();
    return *r;
  }
  fs::path model(test::LlamaModelKind kind) {
    static std::map<test::LlamaModelKind, fs::path> written;
    auto& p = written[kind];
    if (p.empty()) p = test::write_test_model(installed_.models_dir / ("tiny-" + std::to_string(int(kind)) + ".gguf"), kind);
    return p;
  }

  struct Reply {
    Result<std::string> answer;
    std::vector<std::string> pieces;
  };
  Reply generate(const Running& r, std::string user, std::uint32_t max_tokens, bool thinking = true,
                 std::string key = {}) {
    Reply reply{std::string(), {}};
    auto* pieces = &reply.pieces;
    reply.answer = app_->runtime().block_on(engine::generate_inner(
        r.port, key.empty() ? r.api_key : key, "You write summaries.", std::move(user), max_tokens, thinking,
        [pieces](const std::string& p) { pieces->push_back(p); }));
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
  EXPECT_EQ(llama_vars, (std::map<std::string, std::string>{{"LLAMA_API_KEY", started->api_key},
                                                            {"LLAMA_ARG_THREADS", "1"}}));
  EXPECT_EQ(library_path, installed_.models_dir.string());
  EXPECT_THAT(started->api_key, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_GE(started->port, 10000);
  EXPECT_LE(started->port, 59999);

  const auto lines = log.lines();
  const auto start_line = std::find(lines.begin(), lines.end(),
                                    "INFO parlowen_lib::summarization::server: Starting llama-server on port " + port +
                                        " with model " + m + " (ctx_size=1024)");
  const auto ready_line =
      std::find(lines.begin(), lines.end(), "INFO parlowen_lib::summarization::server: llama-server is ready on port " + port);
  EXPECT_NE(start_line, lines.end());
  EXPECT_NE(ready_line, lines.end());
  EXPECT_LT(start_line, ready_line);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("INFO llama_server: "); }));
}

TEST_F(RealEngine, MaxTokensGivesExactlyThatManyPieces) {
  const auto r = ready(model(test::LlamaModelKind::Plain));
  const auto reply = generate(r, "Summarise: we met and agreed on the plan.", 64);
  ASSERT_TRUE(reply.answer) << reply.answer.error().display();
  EXPECT_EQ(reply.pieces.size(), 64u);
  EXPECT_FALSE(reply.answer->empty());
  EXPECT_TRUE(text::is_valid_utf8(*reply.answer));
}

}  // namespace
}  // namespace parlowen::summarization::server

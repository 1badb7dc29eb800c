// "Quit Parlowen" while the engine child runs: the child is stopped first, then the program
// ends with status 0.
#include <gtest/gtest.h>

#include "models/manager.h"
#include "shell/recording_program.h"
#include "summarization/binary.h"
#include "support/checks.h"
#include "support/test_engine.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;

// The running child of `parent` whose command is `name`.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = e.path().filename().string();
    // Only all-digit names under /proc are processes, so entries such as "self" or "meminfo" are
    // passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(e.path() / "stat");
    // The command name in stat stands in parentheses and may itself hold spaces or parentheses, so
    // it is bounded by the first '(' and the last ')'. In "42 (llama-server) S 7 ..." the state S
    // is at close + 2 and the parent's pid 7 starts at close + 4.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    // A zombie has already ended though its entry remains, so state Z does not count as a running
    // child.
    if (stat.substr(open + 1, close - open - 1) != name || stat[close + 2] == 'Z') continue;
    if (std::stol(stat.substr(close + 4)) == parent) return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
}

using EngineExit = RecordingProgram;

TEST_F(EngineExit, QuitStopsTheEngineChildFirst) {
  start();
  // The engine and a tiny model, as a finished install and download leave them.
  const auto models = models::manager::models_dir(session.dir() / "cache" / kAppId);
  const auto& engine = built_engine();
  fs::create_directories(models / "llm");
  ASSERT_TRUE(summarization::binary::copy_libs_recursive(engine.bin_dir, models));
  fs::copy_file(engine.bin_dir / summarization::binary::kExecutableName,
                models / summarization::binary::kExecutableName);
  write_test_model(models / "llm" / "tiny.gguf");
  // The file path is relative to the models directory and must match where the tiny model was
  // written above.
  ASSERT_TRUE(
      database().execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = 'llm/tiny.gguf', "
                         "metadata = '{\"context_size\":1024,\"max_tokens\":64}' WHERE id = 'qwen3-4b-q4'"));
  ASSERT_TRUE(
      database().execute("INSERT INTO sessions (title, status, duration_seconds) VALUES ('Talk', 'completed', 2)"));
  // Read before the segment is inserted, because that insert would replace the last row id.
  const auto session_id = database().last_insert_rowid();
  ASSERT_TRUE(
      database().execute("INSERT INTO segments (session_id, start_time_ms, end_time_ms, text) VALUES (?1, 0, 2000, 'We "
                         "agreed to ship on Friday.')",
                         session_id));
  const auto id = std::to_string(session_id);
  // Fetched as text so that it can be joined into the request body, where it stands unquoted as a
  // JSON number.
  const auto template_id = text("SELECT CAST(id AS TEXT) FROM summary_templates ORDER BY id LIMIT 1");

  ASSERT_EQ(api("POST", "/api/sessions/" + id + "/summarize", "{\"template_id\":" + template_id + "}"), 200)
      << diagnostics();
  // The 200 alone does not show that the engine runs, so /proc is polled. The pid found is kept,
  // since the log line and the final check must concern this same process.
  std::optional<pid_t> child;
  ASSERT_TRUE(wait_until([&] { return (child = child_named(program->pid(), "llama-server")).has_value(); }))
      << diagnostics();

  const auto status = quit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << diagnostics();
  const auto logged = log_text(session, kAppId);
  EXPECT_NE(logged.find(" INFO parlowen_lib::summarization::server: Stopping llama-server (pid " +
                        std::to_string(*child) + ")\n"),
            std::string::npos)
      << logged;
  // The log line only tells that stopping began; this checks that the process is really gone once
  // the program has ended.
  EXPECT_FALSE(process_alive(*child));
}

}  // namespace
}  // namespace parlowen::test

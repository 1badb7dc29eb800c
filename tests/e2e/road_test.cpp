// Start a recording, play a few seconds of sound, stop: the session is transcribed,
// summarised and named by itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "commands/recording.h"
#include "db/segments.h"
#include "db/summaries.h"
#include "fixtures/whisper_model.h"
#include "summarization/server.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/pulse_fixture.h"
#include "support/recorded_session.h"
#include "support/test_engine.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error. The /proc readers below rely
// on that, since a process can end between being listed and being read.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Processes whose command line or environment names `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = e.path().filename().string();
    // Only all-digit names in /proc are processes. The test's own pid is passed over so that it
    // cannot match itself.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    const auto cmdline = read_file(e.path() / "cmdline");
    // Both files separate their entries with NUL bytes; the strings keep their full length, so the
    // search runs past the first entry. An environment that may not be read comes back empty and
    // does not match.
    if (cmdline.find(text) != std::string::npos || read_file(e.path() / "environ").find(text) != std::string::npos) {
      out.push_back(pid + " " + cmdline);
    }
  }
  return out;
}

// The state letter follows the command name, which stands in parentheses and may itself hold
// spaces or a ')'. Searching from the end copes with that: in "42 (a) b) S 1" the last ')' is
// followed by a space and then S. A zombie (Z) counts as ended, and so does a pid without a stat
// file.
bool process_alive(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(MainRoad, AStoppedRecordingIsTranscribedSummarizedAndNamed) {
  use_few_cpus(2);
  // Both are declared outside the block because they are checked after the app and the sound
  // daemon are gone.
  std::string daemon_dir;
  std::optional<pid_t> engine_pid;
  {
    // Declared first in the block, so it is destroyed last and outlasts the log capture and the
    // app.
    PulseDaemon daemon;
    ASSERT_EQ(daemon.start_error(), "");
    daemon_dir = daemon.dir().string();
    LogCapture log;
    auto app = FakeApp::create();
    ASSERT_TRUE(app);
    install_test_engine(app);
    const auto models = app->dir() / "cache" / "models";
    fs::create_directories(models / "llm");
    write_test_model(models / "llm" / "tiny.gguf");
    // The path stored in the row is relative to the models folder, where the small file was just
    // written.
    ASSERT_TRUE(
        app->db().execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = 'llm/tiny.gguf', "
                          "metadata = '{\"context_size\":1024,\"max_tokens\":64}' WHERE id = 'qwen3-4b-q4'"));
    select_test_whisper_model(*app);

    const auto before = app->events().size();  // the engine install's own
    auto started = commands::recording::start_recording(app);
    ASSERT_TRUE(started) << started.error();
    const auto id = *started->session_id;
    auto voice = daemon.play_tone(PulseDaemon::kMicFeed, 440, 3.0, 0.5);
    // The stop is sent only after the player has exited with 0, so the whole tone was played while
    // the recording ran.
    ASSERT_EQ(voice.wait(20s), 0);
    auto stopped = app->runtime().block_on(commands::recording::stop_recording(app));
    ASSERT_TRUE(stopped) << stopped.error();

    // The road ends with the new title's session-changed, after "complete".
    const auto named = [](const std::vector<FakeApp::Event>& events) {
      // Starts false on every call, so the list is judged afresh from its first event. The
      // session-changed events that come before "complete" therefore cannot end the wait.
      bool complete = false;
      for (const auto& e : events) {
        if (e.name == "summary-progress" && e.payload["status"] != "generating") {
          if (e.payload["status"] != "complete") return true;  // failed: nothing more comes
          complete = true;
        }
        // A failure also ends the wait, so the comparison of the road below reports it instead of
        // the 600 s running out.
        if (e.name == "transcription-error") return true;
        if (complete && e.name == "session-changed") return true;
      }
      return false;
    };
    ASSERT_TRUE(app->wait_for_events(named, 600s));
    // The task logs its last line after the event; it holds the app until it ends.
    for (int i = 0; i < 6000 && app.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    // The loop above gives up after 6000 waits of 10 ms, about a minute. A count of 1 means that
    // only this test still holds the app.
    ASSERT_EQ(app.use_count(), 1);

    std::vector<std::string> road;
    const auto events = app->events();
    for (auto it = events.begin() + static_cast<std::ptrdiff_t>(before); it != events.end(); ++it) {
      const auto& e = *it;
      if (e.name == "recording-status") continue;
      std::string step = e.name;
      if (e.name == "summary-progress") step += " " + e.payload["status"].get<std::string>();
      // A run of tokens is kept as one step, since their number depends on the generated text:
      // generating, token, token, token becomes two entries.
      if (e.name == "summary-token" && road.back() == step) continue;
      road.push_back(step);
      if (e.name == "session-changed" || e.name == "transcription-complete") {
        EXPECT_EQ(e.payload, id);
      }
    }
    EXPECT_EQ(road,
              (std::vector<std::string>{"session-changed", "session-changed", "transcription-estimate",
                                        "session-changed", "transcription-complete", "summary-progress generating",
                                        "summary-token", "summary-progress complete", "session-changed"}));

    EXPECT_FALSE(db::segments::get_by_session(app->db(), id)->empty());
    const auto summaries = *db::summaries::get_by_session(app->db(), id);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].template_name, "General");
    EXPECT_FALSE(summaries[0].content.empty());
    const auto title =
        app->db().query("SELECT title FROM sessions WHERE id = ?1", id)->one([](db::Row& r) { return r.text(0); });
    EXPECT_FALSE(title->starts_with("Recording ")) << *title;

    const auto n = std::to_string(id);
    for (const auto& line :
         {"Auto-transcribing session " + n, "Auto-transcription complete for session " + n,
          "Auto-summarizing session " + n + " with template 'general'", "Auto-summary complete for session " + n}) {
      // Exactly one line each: a stage that ran twice fails here just as one that never ran.
      EXPECT_EQ(log.count("INFO parlowen_lib::commands::recording: " + line), 1u) << line;
    }
    // The pid has to be read while the app still holds its engine; the release below comes after
    // it.
    engine_pid = app->state().llama_server.lock().value()->pid();
    ASSERT_TRUE(engine_pid);
    FakeApp::release(app);
  }
  EXPECT_FALSE(process_alive(*engine_pid));
  // The search covers environments too, so a leftover process is found even if only an inherited
  // variable names the daemon's folder.
  EXPECT_EQ(processes_naming(daemon_dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace parlowen::test

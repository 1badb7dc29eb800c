// The whole road in the real program, as a new user takes it: the first start shows the
// setup wizard, which installs, selects and counts down; the main window opens; a recording
// started from the overlay hears spoken words, is stopped, and is transcribed, summarised
// and named while the sidebar and the detail view follow by events alone.
// The model files and the engine are in place before the wizard runs (as a finished
// download leaves them), so the wizard's downloads answer at once; the downloads themselves
// run in the browser tests of the wizard.
#include <gtest/gtest.h>

#include "models/manager.h"
#include "shell/recording_program.h"
#include "summarization/binary.h"
#include "support/recorded_session.h"
#include "support/test_engine.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = WebDriver::Json;

const fs::path kShots = PARLOWEN_UI_SHOTS;

class Road : public RecordingProgram {
 protected:
  // Whether the script's value is true, within `limit`.
  bool until(const std::string& expression, std::chrono::milliseconds limit = 60s) {
    return wait_until(
        [&] {
          auto value = driver->execute("return Boolean(" + expression + ")");
          return value && *value == true;
        },
        limit);
  }
  void click(const std::string& css) {
    auto element = driver->find(css);
    ASSERT_TRUE(element) << css << ": " << element.error() << diagnostics();
    ASSERT_TRUE(driver->click(*element)) << css;
  }
  void on_page(const std::string& page) {
    ASSERT_TRUE(wait_until([&] { return driver->switch_to_page(page).has_value(); })) << page << diagnostics();
  }
  void shot(const std::string& name) {
    auto painted = driver->execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
    EXPECT_TRUE(painted) << painted.error();
    auto written = driver->screenshot(kShots / ("webkit-road-" + name + ".png"));
    EXPECT_TRUE(written) << written.error();
  }
  bool visible(const std::string& label) {
    return bridge_call(*driver, "plugin:window|is_visible", {{"label", label}}) == Json{{"ok", true}};
  }
};

TEST_F(Road, FirstStartToASummarisedAndNamedRecording) {
  start({{"setup_completed", "false"}, {"auto_transcribe", "true"}, {"show_recorder_on_start", "false"}}, true);

  // What the downloads would leave: the generated Whisper model, the engine and a tiny
  // language model, ready but not selected.
  const auto models = models::manager::models_dir(session.dir() / "cache" / kAppId);
  select_test_whisper_model(database(), models);
  const auto& engine = built_engine();
  fs::create_directories(models / "llm");
  ASSERT_TRUE(summarization::binary::copy_libs_recursive(engine.bin_dir, models));
  fs::copy_file(engine.bin_dir / summarization::binary::kExecutableName, models / summarization::binary::kExecutableName);
  write_test_model(models / "llm" / "tiny.gguf");
  ASSERT_TRUE(database().execute(
      "UPDATE models SET status = 'ready', file_path = 'llm/tiny.gguf', "
      "metadata = '{\"context_size\":1024,\"max_tokens\":64}' WHERE id = 'qwen3-4b-q4'"));
  ASSERT_TRUE(database().execute("UPDATE models SET is_selected = 0"));

  // The wizard, in the one window shown.
  on_page("/setup.html");
  ASSERT_TRUE(until("document.querySelector('.setup-actions .btn')?.textContent === 'Download & Get Started'")) << diagnostics();
  EXPECT_TRUE(visible("setup"));
  EXPECT_FALSE(visible("main"));
  shot("setup");
  click(".setup-actions .btn");
  ASSERT_TRUE(until("/^Opening in [1-5]\\.\\.\\.$/.test(document.querySelector('.setup-actions .btn')?.textContent)")) << diagnostics();
  EXPECT_EQ(driver->execute("return [...document.querySelectorAll('.download-status')].map((e) => e.textContent)").value_or(nullptr),
            (Json{" Complete", " Complete", " Complete"}));
  // Grown with the download list: 680 wide and as high as the content.
  EXPECT_TRUE(until("window.innerWidth === 680 && window.innerHeight === "
                    "Math.max(300, Math.ceil(document.querySelector('.setup-content').scrollHeight))"))
      << driver->execute("return [window.innerWidth, window.innerHeight]").value_or(Json{}).dump();
  shot("setup-countdown");
  // The countdown ends by itself: the wizard's window goes, the main window comes.
  ASSERT_TRUE(wait_until([&] { return !visible("setup") && visible("main"); })) << diagnostics();
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'setup_completed'"), "true");
  EXPECT_EQ(text("SELECT group_concat(id, ',') FROM (SELECT id FROM models WHERE is_selected = 1 ORDER BY id)"),
            "qwen3-4b-q4,whisper-small-en");

  // The wizard's page lives on, hidden, at its start again.
  on_page("/setup.html");
  EXPECT_TRUE(until("document.querySelector('.setup-actions .btn')?.textContent === 'Download & Get Started'"));
  on_page("/index.html");
  ASSERT_TRUE(until("document.body.textContent.includes('No recordings yet')")) << diagnostics();
  shot("main");

  // A recording from the overlay with spoken words in the microphone.
  ASSERT_TRUE(menu.choose("Show Recorder"));
  on_page("/overlay.html");
  ASSERT_TRUE(until("document.querySelector('.start-recording')")) << diagnostics();
  click(".start-recording");
  ASSERT_TRUE(wait_until([&] { return text("SELECT status FROM sessions") == "recording"; })) << diagnostics();
  const auto speech = session.dir() / "speech.wav";
  auto made = process::run(process::Command(
      "espeak-ng", {"-w", speech.string(), "Good morning everyone. We agreed to ship the new version on Friday."}));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().display());
  auto spoken = spawn({"paplay", std::string("--device=") + PulseDaemon::kMicFeed, speech.string()}, daemon.client_env(),
                      (session.dir() / "paplay.log").string());
  ASSERT_EQ(spoken.wait(60s), 0);
  ASSERT_TRUE(until("document.querySelector('.rec-stop')")) << diagnostics();
  shot("overlay-recording");
  click(".rec-stop");

  // The main window: the new session in the sidebar, opened once; everything else arrives by events.
  on_page("/index.html");
  ASSERT_TRUE(until("document.querySelectorAll('.session-row').length === 1")) << diagnostics();
  // The row is drawn afresh on each reload of the list: clicked in the page until the detail view shows.
  ASSERT_TRUE(until("(document.querySelector('.session-row .sidebar-item')?.click(), document.querySelector('.detail-title'))"))
      << diagnostics();
  ASSERT_TRUE(until("document.querySelectorAll('.segment-row').length > 0", 600s)) << diagnostics();
  shot("transcript");
  ASSERT_TRUE(until("document.querySelector('.summary-box')", 600s)) << diagnostics();
  const std::string title = "document.querySelector('.session-row .sidebar-item-label')?.textContent ?? ''";
  ASSERT_TRUE(until("!(" + title + ").startsWith('Recording ') && (" + title + ") !== ''", 600s)) << diagnostics();
  EXPECT_EQ(driver->execute("return " + title).value_or(nullptr), Json(text("SELECT title FROM sessions")));
  EXPECT_EQ(text("SELECT status FROM sessions"), "completed");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM summaries"), "1");
  shot("summary");

  // The update dialog as the Updates section opens it, in a build whose release host is not
  // reachable here; its close hides it and keeps what it shows.
  ASSERT_EQ(bridge_call(*driver, "plugin:event|emit_to", {{"label", "update"}, {"event", "check-update"}, {"payload", Json::object()}}),
            (Json{{"ok", nullptr}}));
  ASSERT_EQ(bridge_call(*driver, "plugin:window|show", {{"label", "update"}}), (Json{{"ok", nullptr}}));
  on_page("/update.html");
  ASSERT_TRUE(until("document.body.textContent.includes('Update check failed: ')"))
      << diagnostics();
  // Fitted to its one line: 500 wide, and no lower than 150.
  EXPECT_TRUE(until("window.innerWidth === 500 && window.innerHeight === 150"))
      << driver->execute("return [window.innerWidth, window.innerHeight]").value_or(Json{}).dump();
  shot("update-error");
  ASSERT_EQ(bridge_call(*driver, "plugin:window|close", {{"label", "update"}}), (Json{{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return !visible("update"); }));
  EXPECT_TRUE(until("document.body.textContent.includes('Update check failed: ')"));
}

}  // namespace
}  // namespace parlowen::test

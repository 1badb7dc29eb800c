// The whole road in the real program, as a new user takes it: the first start shows the
// setup wizard, which downloads the two models and the engine, selects and counts down; the
// main window opens; a recording started from the overlay hears spoken words, is stopped, and
// is transcribed, summarised and named while the sidebar and the detail view follow by events
// alone; then the Updates section finds a newer signed release, the update dialog installs it
// and "Restart Now" comes back as that release. The program is a release of this tree whose
// hosts are one loopback HTTPS server (trusted through SSL_CERT_FILE), serving the generated
// Whisper model and a tiny language model under the catalogue's file names; the language model
// answers every request in one short sentence, so the summary's time does not follow the
// catalogue's max_tokens on a busy machine.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "fixtures/whisper_model.h"
#include "shell/recording_program.h"
#include "support/loopback_release.h"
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
  void run(const std::string& script) {
    auto done = driver->execute(script);
    ASSERT_TRUE(done) << script << ": " << done.error();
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
    EXPECT_EQ(painted_screenshot(*driver, kShots / ("webkit-road-" + name + ".png")), "");
  }
  bool visible(const std::string& label) {
    return bridge_call(*driver, "plugin:window|is_visible", {{"label", label}}) == Json{{"ok", true}};
  }
};

TEST_F(Road, FirstStartToASummarisedAndNamedRecordingThenAnUpdate) {
  // The installed program is release 1.5.1; the hosts serve 1.6.0, its engine and the models.
  (void)built_engine();
  HttpsServer server;
  LoopbackRelease release(server, session.dir().path());
  ASSERT_EQ(release.make("1.5.1"), "");
  const auto installed = session.dir() / "app" / "parlowen";
  fs::create_directories(installed.parent_path());
  fs::copy_file(LoopbackRelease::deployed_program(), installed);
  ASSERT_EQ(release.make("1.6.0"), "");
  release.serve("1.6.0");
  const auto whisper = session.dir() / "ggml-small.en.bin";
  write_whisper_model(whisper, {WhisperModelKind::English});
  const auto llm = write_test_model(session.dir() / "Qwen3-4B-Q4_K_M.gguf", LlamaModelKind::Brief);
  for (const auto& file : {whisper, llm}) {
    server.route("/" + file.filename().string(),
                 [file](const std::string&) { return HttpsServer::Reply::with(200, file_text(file)); });
  }
  program_file = installed.string();
  extra_env = {{"SSL_CERT_FILE", server.ca_file().string()}};

  // The catalogue stays as the program seeds it: its sizes are those of the real models, far
  // from those of the two files served here.
  start({{"setup_completed", "false"}, {"auto_transcribe", "true"}, {"show_recorder_on_start", "false"}}, true);

  // The wizard, in the one window shown.
  on_page("/setup.html");
  ASSERT_TRUE(until("document.querySelector('.setup-actions .btn')?.textContent === 'Download & Get Started'"))
      << diagnostics();
  EXPECT_TRUE(visible("setup"));
  EXPECT_FALSE(visible("main"));
  shot("setup");
  click(".setup-actions .btn");
  ASSERT_TRUE(until("/^Opening in [1-5]\\.\\.\\.$/.test(document.querySelector('.setup-actions .btn')?.textContent)"))
      << diagnostics();
  EXPECT_EQ(driver->execute("return [...document.querySelectorAll('.download-status')].map((e) => e.textContent)")
                .value_or(nullptr),
            (Json{" Complete", " Complete", " Complete"}));
  for (const auto* path : {"/ggml-small.en.bin", "/Qwen3-4B-Q4_K_M.gguf", "/llama-b8122-bin-ubuntu-x64.tar.gz"})
    EXPECT_EQ(server.hits(path), 1u) << path;
  EXPECT_NE(log_text(session, kAppId).find("SHA-256 verified for llama-server.tar.gz"), std::string::npos);
  // Grown with the download list: 680 wide and as high as the content.
  EXPECT_TRUE(
      until("window.innerWidth === 680 && window.innerHeight === "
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
  auto spoken = spawn({"paplay", std::string("--device=") + PulseDaemon::kMicFeed, speech.string()},
                      daemon.client_env(), (session.dir() / "paplay.log").string());
  ASSERT_EQ(spoken.wait(60s), 0);
  ASSERT_TRUE(until("document.querySelector('.rec-stop')")) << diagnostics();
  shot("overlay-recording");
  click(".rec-stop");

  // The main window: the new session in the sidebar, opened once; everything else arrives by events.
  on_page("/index.html");
  ASSERT_TRUE(until("document.querySelectorAll('.session-row').length === 1")) << diagnostics();
  // The row is drawn afresh on each reload of the list: clicked in the page until the detail view shows.
  ASSERT_TRUE(
      until("(document.querySelector('.session-row .sidebar-item')?.click(), document.querySelector('.detail-title'))"))
      << diagnostics();
  ASSERT_TRUE(until("document.querySelectorAll('.segment-row').length > 0", 600s)) << diagnostics();
  shot("transcript");
  ASSERT_TRUE(until("document.querySelector('.summary-box')", 600s)) << diagnostics();
  const std::string title = "document.querySelector('.session-row .sidebar-item-label')?.textContent ?? ''";
  ASSERT_TRUE(until("!(" + title + ").startsWith('Recording ') && (" + title + ") !== ''", 600s)) << diagnostics();
  EXPECT_EQ(driver->execute("return " + title).value_or(nullptr), Json(text("SELECT title FROM sessions")));
  EXPECT_EQ(text("SELECT status FROM sessions"), "completed");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM summaries"), "1");
  // The model's one sentence, as the summary and as the title.
  EXPECT_EQ(text("SELECT content FROM summaries"), "We ship the new version on Friday");
  EXPECT_EQ(text("SELECT title FROM sessions"), "We ship the new version on Friday");
  shot("summary");

  // The Updates section finds the newer release and opens the update dialog on it.
  run("[...document.querySelectorAll('.sidebar-item')].find(b => b.textContent.includes('Settings')).click()");
  ASSERT_TRUE(until("document.querySelector('.updates-version')?.textContent === 'Current version: v1.5.1'"))
      << diagnostics();
  run("document.querySelector('.settings-updates').scrollIntoView({ block: 'start' })");
  run("[...document.querySelectorAll('.settings-updates button')].find(b => b.textContent.includes('Check for "
      "updates')).click()");
  ASSERT_TRUE(wait_until([&] { return visible("update"); })) << diagnostics();
  on_page("/update.html");
  ASSERT_TRUE(until("document.querySelector('.update-body')?.dataset.state === 'available'")) << diagnostics();
  EXPECT_EQ(driver->execute("return document.querySelector('.update-version').textContent").value_or(nullptr),
            Json("Version v1.6.0 is available."));
  EXPECT_EQ(driver->execute("return document.querySelector('.update-notes li')?.textContent").value_or(nullptr),
            Json("a new version"));
  // Fitted to its content: 500 wide, within 150 and 420 high.
  EXPECT_TRUE(until("window.innerWidth === 500 && window.innerHeight >= 150 && window.innerHeight <= 420"))
      << driver->execute("return [window.innerWidth, window.innerHeight]").value_or(Json{}).dump();
  shot("update-available");
  click(".update-actions .btn");
  ASSERT_TRUE(until("document.querySelector('.update-body')?.dataset.state === 'ready'", 300s)) << diagnostics();
  EXPECT_EQ(server.hits("/updates/parlowen-1.6.0-linux-x86_64.tar.gz"), 1u);
  shot("update-ready");

  // "Restart Now": the same process runs the file now installed, which is release 1.6.0.
  const pid_t pid = driver->program_pid().value_or(0);
  ASSERT_GT(pid, 0);
  const auto proc_exe = fs::path("/proc") / std::to_string(pid) / "exe";
  EXPECT_EQ(fs::read_symlink(proc_exe).string(), installed.string() + " (deleted)");
  (void)driver->execute("document.querySelector('.update-actions .btn').click()");
  static const std::regex listening(R"(API server auto-started on port \d+)");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto log = log_text(session, kAppId);
        const auto starts =
            std::distance(std::sregex_iterator(log.begin(), log.end(), listening), std::sregex_iterator());
        std::error_code ec;
        return starts == 2 && fs::read_symlink(proc_exe, ec) == installed && !menu.items().empty();
      },
      120s))
      << diagnostics();
  ASSERT_TRUE(menu.choose("Quit Parlowen"));
  // Gone, or a zombie its driver has not reaped yet.
  ASSERT_TRUE(wait_until([&] { return read_text(fs::path("/proc") / std::to_string(pid) / "cmdline").empty(); }))
      << diagnostics();
  driver.reset();

  // Started again, its About and Updates sections say so.
  WebDriverOptions options;
  options.env = extra_env;
  driver.emplace(session, installed.string(), std::move(options));
  ASSERT_TRUE(driver->ready()) << driver->error();
  on_page("/index.html");
  ASSERT_TRUE(until("[...document.querySelectorAll('.sidebar-item')].some(b => b.textContent.includes('Settings'))"))
      << diagnostics();
  run("[...document.querySelectorAll('.sidebar-item')].find(b => b.textContent.includes('Settings')).click()");
  ASSERT_TRUE(until("document.querySelector('.updates-version')?.textContent === 'Current version: v1.6.0'"))
      << diagnostics();
  EXPECT_TRUE(until("document.querySelector('.about-line')?.textContent.startsWith('Parlowen v1.6.0 ')"));
  run("document.querySelector('.settings-updates').scrollIntoView({ block: 'start' })");
  shot("updated");
}

}  // namespace
}  // namespace parlowen::test

// The main window, its settings and the recorder overlay in the real program (WebKitGTK under
// Xvfb), driven through WebKitWebDriver; screenshots go to the build tree for a person to
// look at.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "db/connection.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/settings.h"
#include "db/summaries.h"
#include "startup.h"
#include "support/https_server.h"
#include "support/pulse_fixture.h"
#include "support/recorded_session.h"
#include "support/shell_program.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

using Json = WebDriver::Json;

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;
const std::filesystem::path kShots = PARLOWEN_UI_SHOTS;

class PagesInWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    auto conn = startup::prepare_database(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(db::settings::set(*conn, "setup_completed", "true"));
  }

  void start(WebDriver::Options options = {}) {
    driver.emplace(desktop, kProgram, std::move(options));
    ASSERT_TRUE(driver->ready()) << driver->error() << log();
  }

  std::string log() {
    return "\ndriver and program:\n" + read_text(driver ? driver->log_file() : desktop.stderr_file());
  }

  // Waits until the script's value is true.
  bool until(const std::string& expression) {
    return wait_until([&] {
      auto value = driver->execute("return Boolean(" + expression + ")");
      return value && *value == true;
    });
  }

  Json run(const std::string& script) {
    auto value = driver->execute(script);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : Json();
  }

  // After two frames, so that the picture shows the page's current state.
  void shot(const std::string& name) {
    EXPECT_EQ(painted_screenshot(*driver, kShots / ("webkit-" + name + ".png")), "");
  }

  // Real key strokes into an element (WebDriver's key codes for Enter and Escape).
  void type(const std::string& css, const std::string& text) {
    auto element = driver->find(css);
    ASSERT_TRUE(element) << element.error();
    auto sent = driver->command("POST", "/element/" + *element + "/value", Json{{"text", text}});
    ASSERT_TRUE(sent) << sent.error();
  }

  // "#rrggbb" of one pixel of a screenshot.
  std::string pixel(const std::filesystem::path& png, int x, int y) {
    auto out = desktop.tool("convert", {png.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                        "+repage", "-depth", "8", "txt:-"});
    if (!out || !out->status.success()) return "";
    std::smatch m;
    static const std::regex hex("#([0-9A-Fa-f]{6})");
    if (!std::regex_search(out->stdout_text, m, hex)) return "";
    std::string colour = "#" + m[1].str();
    for (char& c : colour) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return colour;
  }

  GuiSession desktop;
  std::optional<WebDriver> driver;
};

constexpr const char* kEnter = "\xee\x80\x87";   // U+E007
constexpr const char* kEscape = "\xee\x80\x8c";  // U+E00C

const char* kTitles = "[...document.querySelectorAll('.session-row .sidebar-item-label')].map(e => e.textContent)";

TEST_F(PagesInWebKit, MainWindowSidebarWithGeistAndItsColours) {
  start();
  ASSERT_TRUE(until("document.body.innerText.includes('No recordings yet')")) << log();

  // The body's font is Geist, loaded from /fonts/.
  auto fonts = driver->execute_async(R"(const done = arguments[0];
    document.fonts.ready.then(() => done({
      family: getComputedStyle(document.body).fontFamily,
      loaded: [...document.fonts].filter(f => f.status === 'loaded').map(f => f.family),
      sheet: [...document.styleSheets].flatMap(s => [...s.cssRules]).filter(r => r instanceof CSSFontFaceRule)
        .map(r => r.style.getPropertyValue('src')).join(' '),
    })))");
  ASSERT_TRUE(fonts) << fonts.error();
  EXPECT_TRUE((*fonts)["family"].get<std::string>().starts_with("Geist")) << fonts->dump();
  EXPECT_NE((*fonts)["loaded"].dump().find("Geist"), std::string::npos) << fonts->dump();
  EXPECT_NE((*fonts)["sheet"].get<std::string>().find("/fonts/Geist-Variable.woff2"), std::string::npos)
      << fonts->dump();

  shot("main-no-sessions");
  const auto empty = kShots / "webkit-main-no-sessions.png";
  EXPECT_EQ(pixel(empty, 128, 300), "#e9e4da") << "the sidebar";
  EXPECT_EQ(pixel(empty, 700, 200), "#f5ede1") << "the content";

  // Sessions written by another writer appear on session-changed.
  {
    auto conn = startup::prepare_database(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn) << conn.error();
    const std::pair<const char*, const char*> rows[] = {{"Weekly sync", "2026-01-03 09:00:00"},
                                                        {"budget review", "2026-01-04 09:00:00"},
                                                        {"Design crit", "2026-01-05 09:00:00"}};
    for (const auto& [title, created] : rows) {
      auto id = db::sessions::insert_recording(*conn, title, "/nowhere/" + std::string(title) + ".wav", created);
      ASSERT_TRUE(id);
      ASSERT_TRUE(db::sessions::complete_recording(*conn, *id, 60.0));
    }
  }
  ASSERT_TRUE(driver->invoke("plugin:event|emit", {{"event", "session-changed"}, {"payload", 1}}));
  ASSERT_TRUE(until(std::string(kTitles) + ".length === 3")) << log();
  EXPECT_EQ(run(std::string("return ") + kTitles), (Json{"Design crit", "budget review", "Weekly sync"}));
  shot("main-list");

  type("#session-search", "QUARTERLY");
  ASSERT_TRUE(until("document.body.innerText.includes('No matching sessions')"));
  shot("main-search-no-match");
  run("const s = document.querySelector('#session-search'); s.select();");
  type("#session-search", "\xee\x80\x83");  // Backspace
  ASSERT_TRUE(until(std::string(kTitles) + ".length === 3"));

  // Rename with real keys: Escape discards, Enter commits.
  const std::string rename_budget =
      "[...document.querySelectorAll('.session-row')].find(r => r.textContent.includes('budget review'))"
      ".querySelector('button[aria-label=Rename]').click()";
  run(rename_budget);
  ASSERT_TRUE(until("document.activeElement && document.activeElement.classList.contains('rename-input')"));
  type(".rename-input", std::string("Thrown away") + kEscape);
  ASSERT_TRUE(until(std::string(kTitles) + ".includes('budget review')"));
  run(rename_budget);
  ASSERT_TRUE(until("document.activeElement && document.activeElement.classList.contains('rename-input')"));
  type(".rename-input", "Budget review Q1");
  shot("main-rename");
  type(".rename-input", kEnter);
  ASSERT_TRUE(until(std::string(kTitles) + ".includes('Budget review Q1')")) << log();
  auto stored = driver->invoke("get_sessions");
  ASSERT_TRUE(stored);
  std::vector<std::string> titles;
  for (const auto& s : (*stored)["ok"]) titles.push_back(s["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Design crit", "Budget review Q1", "Weekly sync"}));

  run("[...document.querySelectorAll('.session-row')].find(r => r.textContent.includes('Weekly sync'))"
      ".querySelector('button[aria-label=Delete]').click()");
  ASSERT_TRUE(until("document.body.innerText.includes('Delete?')"));
  shot("main-delete-confirm");
  auto confirm = driver->find("button[aria-label=Confirm]");
  ASSERT_TRUE(confirm) << confirm.error();
  ASSERT_TRUE(driver->click(*confirm));
  ASSERT_TRUE(until(std::string(kTitles) + ".length === 2")) << log();

  // A console line reaches the day's log file with the frontend target.
  run("console.error('webkit page says hello')");
  const auto logs = desktop.data_dir(kAppId) / "logs";
  EXPECT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(logs, ec)) {
      const auto text = read_text(f.path());
      if (text.find("frontend") != std::string::npos && text.find("webkit page says hello") != std::string::npos)
        return true;
    }
    return false;
  })) << "no frontend line in the log";
}

// 2,000 sessions: the list draws the rows in view as the real layout places them; the
// newest one has a recording, and a running card stands beside its player, not over it.
TEST_F(PagesInWebKit, ALongListDrawsTheRowsInViewAndARunningCardLeavesThePlayerFree) {
  const auto wav = desktop.data_dir(kAppId) / "recordings" / "player.wav";
  std::filesystem::create_directories(wav.parent_path());
  write_test_recording(wav, 5.0);
  std::int64_t newest = 0;
  {
    auto conn = startup::prepare_database(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn) << conn.error();
    for (int i = 0; i < 2000; ++i) {
      char created[32];
      std::snprintf(created, sizeof created, "2026-01-05 %02d:%02d:%02d", 9 + i / 3600, i / 60 % 60, i % 60);
      const bool last = i == 1999;
      auto id = db::sessions::insert_recording(*conn, last ? "Player meeting" : "Meeting " + std::to_string(i),
                                               last ? wav.filename().string() : "none.wav", created);
      ASSERT_TRUE(id);
      ASSERT_TRUE(db::sessions::complete_recording(*conn, *id, 5.0));
      newest = *id;
    }
  }
  start();
  ASSERT_TRUE(until("document.querySelector('.sessions-list')?.dataset.count === '2000'")) << log();
  const auto drawn = run("return document.querySelectorAll('.session-row').length");
  EXPECT_GT(drawn.get<int>(), 5);
  EXPECT_LT(drawn.get<int>(), 60);
  // Row 1,000 from the top: Meeting 998.
  run("document.querySelector('.sessions').scrollTo({ top: 1000 * 46 })");
  ASSERT_TRUE(until(std::string(kTitles) + ".includes('Meeting 998')")) << run(std::string("return ") + kTitles).dump();
  EXPECT_LT(run("return document.querySelectorAll('.session-row').length").get<int>(), 60);
  EXPECT_TRUE(
      run("const r = [...document.querySelectorAll('.session-row')].find(r => r.textContent.includes('Meeting 998'))"
          ".getBoundingClientRect(); const a = document.querySelector('.sessions').getBoundingClientRect();"
          "return r.top >= a.top && r.bottom <= a.bottom;")
          .get<bool>());
  shot("main-long-list-scrolled");

  run("document.querySelector('.sessions').scrollTo({ top: 0 })");
  ASSERT_TRUE(until(std::string(kTitles) + ".includes('Player meeting')"));
  run("[...document.querySelectorAll('.session-row .sidebar-item')].find(r => r.textContent.includes('Player "
      "meeting')).click()");
  ASSERT_TRUE(until("document.querySelector('.player audio')?.duration > 4.9")) << log();
  ASSERT_TRUE(
      driver->invoke("plugin:event|emit",
                     {{"event", "transcription-estimate"},
                      {"payload", {{"session_id", newest}, {"estimate_ms", 45000}, {"based_on_history", false}}}}));
  ASSERT_TRUE(until("document.querySelector('.activity-estimate')"));
  const auto free =
      run("const panel = document.querySelector('.activity-panel').getBoundingClientRect();"
          "const times = document.querySelectorAll('.player .player-time');"
          "return [times[times.length - 1], document.querySelector('.player > .icon-btn')]"
          "  .map((e) => e.getBoundingClientRect().right <= panel.left);");
  EXPECT_EQ(free, (Json{true, true}));
  shot("player-with-card");

  // Streamed summary text on the expanded card.
  ASSERT_TRUE(driver->invoke(
      "plugin:event|emit",
      {{"event", "summary-progress"},
       {"payload", {{"session_id", newest}, {"status", "chunked"}, {"detail", "Combining summaries..."}}}}));
  ASSERT_TRUE(until("document.querySelector('[data-activity-id^=summary] .activity-header')"));
  run("document.querySelector('[data-activity-id^=summary] .activity-header').click()");
  for (const char* token :
       {"## Decisions\n", "- Ship the **beta** on Friday\n", "- Review the open issues\n", "- Book the room"})
    ASSERT_TRUE(driver->invoke("plugin:event|emit",
                               {{"event", "summary-token"}, {"payload", {{"session_id", newest}, {"token", token}}}}));
  ASSERT_TRUE(
      until("document.querySelector('[data-activity-id^=summary] .activity-region li:last-child')?.textContent === "
            "'Book the room'"))
      << log();
  shot("card-streaming");
}

// The main window waits, hidden, behind its gate while the wizard runs, and the core shows it
// as setup completes. The wizard's `setup-complete` comes first, so the window's first picture
// on the screen (taken from X, not from the page) is the session view, not the gate.
TEST_F(PagesInWebKit, TheWindowShownAtTheWizardsEndShowsTheSessionViewAtOnce) {
  {
    auto conn = db::connection::open(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::settings::set(*conn, "setup_completed", "false"));
  }
  start();
  const pid_t pid = *driver->program_pid();
  ASSERT_TRUE(wait_until([&] { return desktop.visible_windows("Parlowen Setup", pid).size() == 1; })) << log();
  ASSERT_TRUE(desktop.visible_windows("Parlowen", pid).empty());
  ASSERT_TRUE(wait_until([&] { return driver->switch_to_page("/setup.html").has_value(); })) << log();
  ASSERT_TRUE(until("document.querySelector('.setup-actions .btn')")) << log();
  // The wizard's end, in its order.
  ASSERT_TRUE(driver->invoke("plugin:event|emit", {{"event", "setup-complete"}, {"payload", Json::object()}}));
  ASSERT_TRUE(driver->invoke("complete_setup"));
  const auto seen = kShots / "x-main-after-wizard.png";
  ASSERT_TRUE(wait_until([&] {
    auto ids = desktop.visible_windows("Parlowen", pid);
    if (ids.empty()) return false;
    auto taken = desktop.tool("import", {"-window", ids[0], seen.string()});
    if (!taken || !taken->status.success()) return false;
    // An unmapped or unpainted window gives a picture of one colour.
    auto colours = desktop.tool("convert", {seen.string(), "-format", "%k", "info:"});
    return colours && colours->stdout_text != "1";
  })) << log();
  EXPECT_EQ(pixel(seen, 128, 300), "#e9e4da") << "the sidebar, on the first picture";
  ASSERT_TRUE(driver->invoke("plugin:window|hide", {{"label", "setup"}}));
  ASSERT_TRUE(wait_until([&] { return driver->switch_to_page("/index.html").has_value(); })) << log();
  EXPECT_TRUE(until("document.querySelector('.main-shell')")) << log();
  shot("main-after-wizard");
}

// The detail view in the real window: an automatic summary's failure from before the view
// opened and a transcription's failure after it, both shown; no Re-transcribe without the
// recording; every Tab stop from the summary's delete to Search shows where the focus is; a
// finished card says what ended.
TEST_F(PagesInWebKit, TheDetailViewShowsEachJobsFailureAndEveryTabStop) {
  std::int64_t retro = 0;
  std::int64_t standup = 0;
  {
    auto conn = startup::prepare_database(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn) << conn.error();
    auto id = db::sessions::insert_recording(*conn, "Standup", "standup.wav", "2026-01-05 09:00:00");
    ASSERT_TRUE(id);
    ASSERT_TRUE(db::sessions::complete_recording(*conn, *id, 60.0));
    standup = *id;
    id = db::sessions::insert_recording(*conn, "Retro", "retro.wav", "2026-01-05 10:00:00");
    ASSERT_TRUE(id);
    ASSERT_TRUE(db::sessions::complete_recording(*conn, *id, 60.0));
    ASSERT_TRUE(db::sessions::clear_audio_file_path(*conn, *id));
    retro = *id;
    ASSERT_TRUE(db::segments::insert_batch(*conn, {{retro, {}, 0, 4000, "We shipped the beta.", {}},
                                                   {retro, {}, 4000, 9000, "Next: the release notes.", {}}}));
    // Long enough that the content area scrolls.
    std::string notes = "## Notes\n";
    for (int i = 1; i <= 40; ++i) notes += "- Point " + std::to_string(i) + "\n";
    ASSERT_TRUE(db::summaries::insert(*conn, retro, {}, "General", notes, {}, {}));
  }
  start();
  const pid_t pid = *driver->program_pid();
  ASSERT_TRUE(until(std::string(kTitles) + ".length === 2")) << log();
  // The automatic summary fails before the session is opened.
  ASSERT_TRUE(driver->invoke(
      "plugin:event|emit",
      {{"event", "summary-progress"},
       {"payload",
        {{"session_id", retro}, {"status", "error"}, {"detail", "Failed to download llama-server: offline"}}}}));
  run("[...document.querySelectorAll('.session-row .sidebar-item')].find(r => "
      "r.textContent.includes('Retro')).click()");
  ASSERT_TRUE(until("document.querySelector('.detail-block .detail-error')")) << log();
  EXPECT_EQ(run("return document.querySelector('.detail-block .detail-error-text').textContent"),
            Json("Failed to download llama-server: offline"));
  EXPECT_EQ(run("return [...document.querySelectorAll('.block-actions button')].map(b => b.textContent)"),
            (Json{"Copy"}));
  shot("detail-summary-failed");
  ASSERT_TRUE(driver->invoke(
      "plugin:event|emit",
      {{"event", "transcription-error"}, {"payload", {{"session_id", retro}, {"error", "Session has no audio"}}}}));
  ASSERT_TRUE(until("document.querySelectorAll('.detail-error').length === 2")) << log();
  EXPECT_EQ(run("return document.querySelectorAll('.activity-card').length"), Json(0));
  shot("detail-both-failed");

  const auto main = desktop.visible_windows("Parlowen", pid);
  ASSERT_EQ(main.size(), 1u) << log();
  // A card slides in (pictures from X while it moves) and, finished, says so.
  ASSERT_TRUE(
      driver->invoke("plugin:event|emit",
                     {{"event", "transcription-estimate"},
                      {"payload", {{"session_id", standup}, {"estimate_ms", 45000}, {"based_on_history", false}}}}));
  ASSERT_TRUE(until("document.querySelector('.activity-card')")) << log();
  // Halfway in, held there for the picture.
  run("document.querySelector('.activity-card').getAnimations().forEach(a => { a.pause(); a.currentTime = 120; })");
  shot("card-sliding-in");
  run("document.querySelector('.activity-card').getAnimations().forEach(a => a.play())");
  // Tab from the summary's delete round to Search, a running card beside: each stop is an
  // element of the page that shows where the focus is.
  ASSERT_TRUE(desktop.tool("xdotool", {"windowfocus", "--sync", main[0]}));
  run("document.querySelector('[aria-label=\"Delete summary\"]').focus({ preventScroll: true })");
  Json stops = Json::array();
  for (int i = 0; i < 12; ++i) {
    const std::string before = run("return document.activeElement?.outerHTML.slice(0, 60) ?? ''").get<std::string>();
    ASSERT_TRUE(desktop.tool("xdotool", {"key", "Tab"}));
    ASSERT_TRUE(wait_until([&] {
      auto now = driver->execute("return document.activeElement?.outerHTML.slice(0, 60) ?? ''");
      return now && now->get<std::string>() != before;
    })) << "Tab "
        << i << " moved nothing from " << before << "; so far " << stops.dump();
    const Json stop =
        run("const e = document.activeElement; const s = getComputedStyle(e);"
            "return { at: e === document.body ? 'body' : (e.id || e.getAttribute('aria-label') || e.className),"
            " ring: (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none' ||"
            " e.matches('.input:focus') };");
    stops.push_back(stop);
    shot("detail-tab-" + std::to_string(i));
    if (stop["at"] == "session-search") break;
  }
  shot("detail-tab-search");
  ASSERT_EQ(stops.back()["at"], "session-search") << stops.dump();
  for (const auto& stop : stops) EXPECT_TRUE(stop["ring"] == true) << stops.dump();

  ASSERT_TRUE(driver->invoke("plugin:event|emit", {{"event", "transcription-complete"}, {"payload", standup}}));
  ASSERT_TRUE(
      until("document.querySelector('.activity-complete .activity-label')?.textContent === "
            "'Transcription complete'"))
      << log();
  shot("card-complete");
}

// The settings in the real window: a model's Download that the host answers 404 fails in its
// row; a new template named like a built-in one says why it cannot be saved, a built-in's
// editor says how long its edit lasts, and the pointer's tooltip goes with the row; "Open
// Logs" with no opener shows its failure in view.
TEST_F(PagesInWebKit, SettingsShowEachFailureWhereItWasStarted) {
  HttpsServer server;  // serves nothing: every file is a 404
  const auto bin = desktop.dir() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 4\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  WebDriver::Options options;
  options.env = {{"SSL_CERT_FILE", server.ca_file().string()}, {"PATH", bin.string() + ":" + std::getenv("PATH")}};
  start(std::move(options));
  {
    auto conn = db::connection::open(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("UPDATE models SET download_url = ?1 WHERE id = 'whisper-tiny-en'",
                              server.url("/ggml-tiny.en.bin")));
  }
  ASSERT_TRUE(until("document.querySelector('.sidebar-item')")) << log();
  run("[...document.querySelectorAll('.sidebar-item')].find(b => b.textContent.includes('Settings')).click()");
  const std::string row = "document.querySelector('[data-model=\"whisper-tiny-en\"]')";
  ASSERT_TRUE(until(row + "?.querySelector('button')?.textContent === 'Download'")) << log();
  run(row + ".scrollIntoView({ block: 'center' }); " + row + ".querySelector('button').click()");
  ASSERT_TRUE(until(row + ".querySelector('.model-error')")) << log();
  EXPECT_NE(run("return " + row + ".querySelector('.model-error').textContent").get<std::string>().find("404"),
            std::string::npos);
  shot("settings-model-failed");

  // A new template named like a built-in one.
  run("document.querySelector('.settings-templates').scrollIntoView({ block: 'start' });"
      "[...document.querySelectorAll('.settings-templates button')].find(b => b.textContent === 'Add "
      "Template').click()");
  ASSERT_TRUE(until("document.querySelector('.template-editor input')")) << log();
  type(".template-editor input", "general");
  ASSERT_TRUE(until("document.querySelector('.template-taken')")) << log();
  shot("settings-template-taken");
  run("[...document.querySelectorAll('.template-editor button')].find(b => b.textContent === 'Cancel').click()");

  // The pencil of a built-in one, by the pointer: its tooltip shows, and goes with the row.
  const auto main = desktop.visible_windows("Parlowen", *driver->program_pid());
  ASSERT_EQ(main.size(), 1u) << log();
  const Json at =
      run("const b = document.querySelector('.template-row[data-slug=general] [aria-label=\"Edit template\"]');"
          "b.scrollIntoView({ block: 'center' }); const r = b.getBoundingClientRect();"
          "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  ASSERT_TRUE(desktop.tool("xdotool", {"mousemove", "--window", main[0], std::to_string(at[0].get<int>()),
                                       std::to_string(at[1].get<int>())}));
  ASSERT_TRUE(
      until("getComputedStyle(document.querySelector('.template-row[data-slug=general] [data-tooltip]'), "
            "'::after').opacity === '1'"))
      << log();
  shot("settings-edit-tooltip");
  ASSERT_TRUE(desktop.tool("xdotool", {"click", "1"}));
  ASSERT_TRUE(until("document.querySelector('.template-builtin')")) << log();
  EXPECT_EQ(run("return [...document.querySelectorAll('[data-tooltip]')].filter(e => e.matches(':hover') && "
                "getComputedStyle(e, '::after').opacity !== '0').length"),
            Json(0));
  shot("settings-template-builtin");
  (void)desktop.tool("import", {"-window", "root", (kShots / "x-settings-template-builtin.png").string()});

  // "Open Logs" with an opener that fails: the failure, in view, logged once by the core.
  run("[...document.querySelectorAll('.settings-about button')].find(b => b.textContent === 'Open Logs').click()");
  ASSERT_TRUE(until("document.querySelector('.settings-about .settings-error-box')")) << log();
  ASSERT_TRUE(
      until("document.querySelector('.settings-about .settings-error-box').getBoundingClientRect().bottom <= "
            "window.innerHeight"))
      << "the failure stays below the fold";
  shot("settings-logs-failed");
  const auto logs = desktop.data_dir(kAppId) / "logs";
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(logs, ec))
      if (read_text(f.path()).find("Failed to open the log folder") != std::string::npos) return true;
    return false;
  }));
  std::string all;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(logs, ec)) all += read_text(f.path());
  EXPECT_EQ(all.find("Failed to open logs"), std::string::npos) << all;
}

TEST_F(PagesInWebKit, OverlayFromTheTrayIdleRecordingPaused) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.start_error().empty()) << pulse.start_error();
  WebDriver::Options options;
  // Only the sound server's own variables: the desktop keeps its home and runtime folders.
  for (const auto& [k, v] : pulse.client_env())
    if (k.starts_with("PULSE_")) options.env.emplace(k, v);
  start(std::move(options));
  TrayMenu tray(desktop, kAppId);
  ASSERT_TRUE(wait_until([&] { return tray.path().has_value(); })) << log();

  ASSERT_TRUE(tray.choose("Show Recorder"));
  ASSERT_TRUE(wait_until([&] { return desktop.visible_windows("", *driver->program_pid()).size() == 1; })) << log();
  ASSERT_TRUE(driver->switch_to_page("/overlay.html"));
  ASSERT_TRUE(until("document.body.innerText.includes('Start Recording')")) << log();
  EXPECT_EQ(run("return document.documentElement.classList.contains('transparent-bg')"), true);
  shot("overlay-idle");

  std::string why;
  auto tone = pulse.playing_tone(PulseDaemon::kMicFeed, 440, 120, 0.5, &why);
  ASSERT_GT(tone.pid(), 0) << why;
  ASSERT_TRUE(tray.choose("Start Recording"));
  ASSERT_TRUE(until("document.body.innerText.includes('REC')")) << log();
  ASSERT_TRUE(until("document.querySelector('.rec-timer').textContent >= '00:02'")) << log();
  ASSERT_TRUE(until("document.querySelector('.wave.wave-active')")) << log();
  shot("overlay-recording");
  // The main window's list holds the recording while it runs, beside an empty detail view
  // that points to it.
  ASSERT_TRUE(driver->switch_to_page("/index.html"));
  ASSERT_TRUE(until("document.querySelector('.session-row') && !document.body.innerText.includes('No recordings yet')"))
      << run("return document.body.innerText").dump() << log();
  EXPECT_EQ(run("return document.querySelector('.detail-empty .empty-state-title')?.textContent"),
            Json("Select a session"));
  shot("main-while-recording");
  ASSERT_TRUE(driver->switch_to_page("/overlay.html"));

  auto pause = driver->find("button[aria-label=Pause]");
  ASSERT_TRUE(pause) << pause.error();
  ASSERT_TRUE(driver->click(*pause));
  ASSERT_TRUE(until("document.body.innerText.includes('Paused') && !document.querySelector('.rec-dot-pulse')"))
      << log();
  // The bars have settled flat: no animation or transition runs.
  ASSERT_TRUE(until("document.getAnimations().length === 0")) << log();
  EXPECT_EQ(run("return !document.querySelector('.wave.wave-active') && "
                "!!document.querySelector('button[aria-label=Resume]')"),
            true);
  shot("overlay-paused");

  auto stop = driver->find("button[aria-label='Stop recording']");
  ASSERT_TRUE(stop) << stop.error();
  ASSERT_TRUE(driver->click(*stop));
  ASSERT_TRUE(until("document.body.innerText.includes('Start Recording')")) << log();
}

// The settings view: every section, the shortcut recorder with real keys and the global
// shortcut it registers, "Open Logs" with a stand-in xdg-open, and "Re-run Setup Wizard".
TEST_F(PagesInWebKit, SettingsShortcutRoundTripLogsAndSetupWizard) {
  const auto opened = desktop.dir() / "opened";
  WebDriver::Options options;
  options.env = {{"PATH", stand_in_xdg_open(desktop.dir().path(), opened).string() + ":" + std::getenv("PATH")}};
  start(std::move(options));
  const pid_t pid = *driver->program_pid();
  ASSERT_TRUE(until("document.querySelector('.sidebar-item')")) << log();
  run("[...document.querySelectorAll('.sidebar-item')].find(b => b.textContent.includes('Settings')).click()");
  ASSERT_TRUE(until("/^Parlowen v\\d/.test(document.querySelector('.about-line')?.textContent ?? '')")) << log();
  ASSERT_TRUE(until("document.querySelectorAll('.settings-templates .template-row').length >= 4")) << log();
  ASSERT_TRUE(until("document.querySelector('.settings-engine .badge')")) << log();

  for (const char* name : {"audio", "transcription-models", "summarization-models", "engine", "templates", "general",
                           "api", "updates", "about"}) {
    run(std::string("document.querySelector('.settings-") + name + "').scrollIntoView({ block: 'start' })");
    shot(std::string("settings-") + name);
  }

  // Real keys into the recorder: X delivers Ctrl+Shift+K to the page, which stores it and
  // registers it; the same keys then toggle the overlay.
  const auto main = desktop.visible_windows("Parlowen", pid);
  ASSERT_EQ(main.size(), 1u) << log();
  ASSERT_TRUE(desktop.tool("xdotool", {"windowfocus", "--sync", main[0]}));
  run("document.querySelector('.settings-general').scrollIntoView({ block: 'start' })");
  auto recorder = driver->find(".shortcut-button");
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(driver->click(*recorder));
  ASSERT_TRUE(until("document.querySelector('.shortcut-capturing')")) << log();
  shot("settings-shortcut-capturing");
  ASSERT_TRUE(desktop.tool("xdotool", {"key", "ctrl+shift+k"}));
  ASSERT_TRUE(wait_until([&] {
    auto key = driver->invoke("get_setting", {{"key", "global_shortcut_key"}});
    return key && (*key)["ok"] == "CmdOrCtrl+Shift+K";
  })) << log();
  ASSERT_TRUE(until(
      "!document.querySelector('.shortcut-capturing') && "
      "[...document.querySelectorAll('.shortcut-button kbd')].map(k => k.textContent).join('+') === 'Ctrl+Shift+K'"))
      << log();
  EXPECT_EQ(run("return document.querySelector('.shortcut-error')?.textContent ?? null"), Json());
  shot("settings-shortcut-recorded");
  EXPECT_TRUE(desktop.visible_windows("", pid).empty());
  // The reload after the store may still be under way: press until the overlay shows.
  ASSERT_TRUE(wait_until([&] {
    (void)desktop.tool("xdotool", {"key", "ctrl+shift+k"});
    return wait_until([&] { return desktop.visible_windows("", pid).size() == 1; }, std::chrono::seconds(2));
  })) << log();

  // A shortcut the service refuses: its failure stands under the recorder; switching off and
  // on again once it is free retries and clears it.
  const std::string flip_shortcut =
      "[...document.querySelectorAll('.settings-general label')].find(l => l.textContent.includes('Global shortcut'))"
      ".querySelector('[role=switch]').click()";
  const std::string shortcut_on = "document.querySelector('.shortcut-button')";
  ASSERT_TRUE(driver->switch_to_page("/index.html"));
  {
    ASSERT_TRUE(driver->invoke("update_setting", {{"key", "global_shortcut_key"}, {"value", "CmdOrCtrl+Shift+R"}}));
    ControlShiftRGrab other(desktop.env().at("DISPLAY"));
    ASSERT_TRUE(other.ok());
    run(flip_shortcut);
    ASSERT_TRUE(until("!" + shortcut_on)) << log();
    run(flip_shortcut);
    ASSERT_TRUE(
        until("document.querySelector('.shortcut-error')?.textContent.startsWith('Failed to register shortcut: ')"))
        << log();
    run("document.querySelector('.settings-general').scrollIntoView({ block: 'end' })");
    shot("settings-shortcut-refused");
  }
  run(flip_shortcut);
  ASSERT_TRUE(until("!" + shortcut_on)) << log();
  run(flip_shortcut);
  ASSERT_TRUE(until(shortcut_on)) << log();
  ASSERT_TRUE(wait_until([&] {
    auto shown = driver->execute("return document.querySelector('.shortcut-error')?.textContent ?? null");
    return shown && shown->is_null();
  })) << log();
  EXPECT_TRUE(wait_until([&] {
    (void)desktop.tool("xdotool", {"key", "ctrl+shift+r"});
    return wait_until([&] { return desktop.visible_windows("", pid).empty(); }, std::chrono::seconds(2));
  })) << "the freed shortcut does not toggle the overlay"
      << log();

  // "Open Logs": the log folder goes to xdg-open.
  run("[...document.querySelectorAll('.settings-about button')].find(b => b.textContent === 'Open Logs').click()");
  const auto logs = (desktop.data_dir(kAppId) / "logs").string();
  EXPECT_TRUE(wait_until([&] { return read_text(opened) == logs + "\n"; })) << read_text(opened);

  // "Re-run Setup Wizard" shows the hidden setup window; closing it (as the wizard does at
  // its end) hides it, and it comes back again.
  const auto setup_windows = [&] { return desktop.visible_windows("Parlowen Setup", pid); };
  ASSERT_TRUE(setup_windows().empty());
  const std::string rerun =
      "[...document.querySelectorAll('.settings-about button')].find(b => b.textContent === 'Re-run Setup "
      "Wizard').click()";
  run(rerun);
  ASSERT_TRUE(wait_until([&] { return setup_windows().size() == 1; })) << log();
  auto completed = driver->invoke("get_setting", {{"key", "setup_completed"}});
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["ok"], "false");
  ASSERT_TRUE(driver->invoke("plugin:window|close", {{"label", "setup"}}));
  ASSERT_TRUE(wait_until([&] { return setup_windows().empty(); })) << log();
  run(rerun);
  EXPECT_TRUE(wait_until([&] { return setup_windows().size() == 1; })) << log();
}

// The setup wizard's downloads in the real program from a loopback HTTPS model host (trusted
// through SSL_CERT_FILE): the speech model held after its first piece shows its progress, the
// language model's 404 and the engine (this build has no digest for it) fail; the retry
// repeats only the failed two.
TEST_F(PagesInWebKit, SetupWizardDownloadsFailsAndRetries) {
  HttpsServer server;
  auto held = std::make_shared<Gate>();
  // Files that begin as models of their kind do.
  HttpsServer::Reply speech = HttpsServer::Reply::with(200, "lmgg" + HttpsServer::pattern(0, 4000000));
  speech.gate = held;
  server.route("/ggml-small.en.bin", speech);
  {
    auto conn = db::connection::open(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::settings::set(*conn, "setup_completed", "false"));
  }
  WebDriver::Options options;
  options.env = {{"SSL_CERT_FILE", server.ca_file().string()}};
  start(std::move(options));
  // The catalogue's rows name this build's model host: pointed at the test's.
  {
    auto conn = db::connection::open(desktop.data_dir(kAppId));
    ASSERT_TRUE(conn);
    for (const auto& [id, file] :
         {std::pair{"whisper-small-en", "/ggml-small.en.bin"}, std::pair{"qwen3-4b-q4", "/Qwen3-4B-Q4_K_M.gguf"}})
      ASSERT_TRUE(
          conn->execute("UPDATE models SET download_url = ?1 WHERE id = ?2", server.url(file), std::string(id)));
  }
  ASSERT_TRUE(wait_until([&] { return driver->switch_to_page("/setup.html").has_value(); })) << log();
  const std::string button = "document.querySelector('.setup-actions .btn')";
  ASSERT_TRUE(until(button + "?.textContent === 'Download & Get Started'")) << log();
  run(button + ".click()");

  const std::string statuses = "return [...document.querySelectorAll('.download-item')].map((e) => e.className)";
  // The failures show once all three have ended, so while the speech model is held, each is under way.
  ASSERT_TRUE(until(
      "document.querySelector('[data-model-id=\"whisper-small-en\"] .download-bytes')?.textContent.includes(' / ')"))
      << run(statuses).dump() << log();
  shot("setup-downloading");
  held->open();
  ASSERT_TRUE(until("document.querySelector('.setup-failed')")) << run(statuses).dump() << log();
  EXPECT_EQ(run("return document.querySelector('.setup-failed').textContent"),
            Json("Some downloads failed. You can retry or change your model selection."));
  EXPECT_EQ(run("return [...document.querySelectorAll('.download-status')].map((e) => e.textContent)"),
            (Json{" Complete", "Error", "Error"}));
  shot("setup-failed");

  // Served now: the retry fetches the language model again, and the speech model not.
  HttpsServer::Reply language =
      HttpsServer::Reply::with(200, std::string("GGUF\x03\0\0\0", 8) + HttpsServer::pattern(0, 1024 * 1024));
  server.route("/Qwen3-4B-Q4_K_M.gguf", language);
  run("[...document.querySelectorAll('.setup-buttons .btn')].find(b => b.textContent === 'Retry Failed "
      "Downloads').click()");
  ASSERT_TRUE(until(
      "document.querySelectorAll('.download-item-complete').length === 2 && document.querySelector('.setup-failed')"))
      << run(statuses).dump() << log();
  EXPECT_EQ(server.hits("/ggml-small.en.bin"), 1u);
  EXPECT_EQ(server.hits("/Qwen3-4B-Q4_K_M.gguf"), 2u);
  // The engine's own reason stands on its row.
  EXPECT_TRUE(
      until("document.querySelector('.download-item-error .download-error-text')?.textContent.includes("
            "'no checksum is configured')"))
      << run("return document.querySelector('.download-item-error')?.textContent").dump();
  shot("setup-retried");
}

}  // namespace
}  // namespace parlowen::test

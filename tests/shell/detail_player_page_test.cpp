#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/connection.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/summaries.h"
#include "support/recorded_session.h"
#include "support/webdriver.h"

namespace parlowen::test {
namespace {

using Json = WebDriver::Json;

// Polls a script until it answers true; a generous deadline, never a fixed wait.
::testing::AssertionResult wait_until(WebDriver& driver, const std::string& script, const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    auto value = driver.execute(script);
    if (value && *value == Json(true)) return ::testing::AssertionSuccess();
    last = value ? value->dump() : value.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::testing::AssertionFailure() << "timed out waiting for " << what << " (last answer: " << last << ")";
}

// The detail view's player in the real main window: a real recording by its asset URL.
TEST(DetailPlayerPage, PlaysSeeksByTrackAndRowAndTheActiveRowFollows) {
  GuiSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  const auto data = desktop.data_dir(PARLOWEN_APP_ID);
  const auto wav = data / "recordings" / "meeting.wav";
  std::filesystem::create_directories(wav.parent_path());
  write_test_recording(wav, 30.0);

  WebDriver driver(desktop, PARLOWEN_PROGRAM);
  ASSERT_TRUE(driver.ready()) << driver.error();
  ASSERT_EQ(driver.invoke("complete_setup").value_or(nullptr), (Json{{"ok", nullptr}}));
  {
    auto conn = db::connection::open(data);
    ASSERT_TRUE(conn) << conn.error().display();
    auto id = db::sessions::insert_recording(*conn, "Player meeting", wav.filename().string(), "2026-01-05 14:03:00");
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(db::sessions::complete_recording(*conn, *id, 30.0));
    // One segment every 2 s.
    std::vector<db::segments::NewSegment> rows;
    for (int i = 0; i < 15; ++i) {
      db::segments::NewSegment s;
      s.session_id = *id;
      s.start_time_ms = i * 2000;
      s.end_time_ms = i * 2000 + 1900;
      s.text = "Line " + std::to_string(i);
      rows.push_back(std::move(s));
    }
    ASSERT_TRUE(db::segments::replace_for_session(*conn, *id, rows));
  }
  // The page learns of both as from another window and the core: set-up done, a changed session.
  ASSERT_TRUE(driver.invoke("plugin:event|emit", {{"event", "setup-complete"}, {"payload", Json::object()}}));
  ASSERT_TRUE(driver.invoke("plugin:event|emit", {{"event", "session-changed"}, {"payload", 1}}));
  ASSERT_TRUE(wait_until(driver,
                         "const r = document.querySelector('.session-row .sidebar-item'); if (!r) return false; r.click(); "
                         "return true;",
                         "the session row"));
  ASSERT_TRUE(wait_until(driver, "const a = document.querySelector('.player audio'); return !!a && a.duration > 29.9 && a.duration < 30.1",
                         "the recording's duration"))
      << read_text(driver.log_file());
  auto shown = driver.execute("return [...document.querySelectorAll('.player-time')].map((e) => e.textContent)");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (Json{"0:00", "0:30"}));
  const auto shots = std::filesystem::path(PARLOWEN_SHOTS);
  EXPECT_TRUE(driver.screenshot(shots / "webkit-detail-player.png"));

  // Play.
  auto play = driver.find(".player-play");
  ASSERT_TRUE(play);
  ASSERT_TRUE(driver.click(*play));
  ASSERT_TRUE(wait_until(driver, "const a = document.querySelector('.player audio'); return !a.paused && a.currentTime > 0.2", "playback"))
      << read_text(driver.log_file());
  EXPECT_TRUE(wait_until(driver, "return document.querySelector('.player-play').getAttribute('aria-label') === 'Pause'", "the Pause label"));

  // The track's middle is 15 s; the active row follows there (start 14 s: row 7, or later).
  auto track = driver.find(".player-track");
  ASSERT_TRUE(track);
  ASSERT_TRUE(driver.click(*track));
  EXPECT_TRUE(wait_until(driver, "return document.querySelector('.player audio').currentTime >= 14.5", "the seek by the track"));
  EXPECT_TRUE(wait_until(driver, "const r = document.querySelector('.segment-active'); return !!r && Number(r.dataset.index) >= 7",
                         "the active row at 15 s"));

  // A row seeks back to its start and plays on; the active row moves on with the playback.
  // (The list may be scrolling itself to the active row: the row is clicked in the page.)
  // The seek is read in the same script as the click, so a slow machine cannot play past it.
  auto seeked = driver.execute(
      "document.querySelector(\".segment-row[data-index='2']\").click(); "
      "return document.querySelector('.player audio').currentTime;");
  ASSERT_TRUE(seeked && seeked->is_number()) << (seeked ? seeked->dump() : seeked.error());
  EXPECT_GE(seeked->get<double>(), 4.0);
  EXPECT_LT(seeked->get<double>(), 5.0);
  EXPECT_TRUE(wait_until(driver, "return !document.querySelector('.player audio').paused", "playback after the seek by a row"));
  EXPECT_TRUE(wait_until(driver, "const r = document.querySelector('.segment-active'); return !!r && Number(r.dataset.index) >= 3",
                         "the active row following the playback"));
  EXPECT_TRUE(driver.screenshot(shots / "webkit-detail-player-playing.png"));
}

// A link in a summary's Markdown, clicked in the real window: the page stays where it is and
// the URL goes to the desktop's opener.
TEST(DetailPlayerPage, AMarkdownLinkOpensOutsideAndThePageStays) {
  GuiSession desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.error();
  const auto opened = desktop.dir() / "opened";
  const auto bin = stand_in_xdg_open(desktop.dir().path(), opened);
  const auto data = desktop.data_dir(PARLOWEN_APP_ID);
  const auto wav = data / "recordings" / "linked.wav";
  std::filesystem::create_directories(wav.parent_path());
  write_test_recording(wav, 3.0);

  WebDriver::Options options;
  options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  WebDriver driver(desktop, PARLOWEN_PROGRAM, std::move(options));
  ASSERT_TRUE(driver.ready()) << driver.error();
  ASSERT_EQ(driver.invoke("complete_setup").value_or(nullptr), (Json{{"ok", nullptr}}));
  {
    auto conn = db::connection::open(data);
    ASSERT_TRUE(conn) << conn.error().display();
    auto id = db::sessions::insert_recording(*conn, "Linked meeting", wav.filename().string(), "2026-01-05 14:03:00");
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(db::sessions::complete_recording(*conn, *id, 3.0));
    // The summary block shows beside a transcript.
    db::segments::NewSegment line;
    line.session_id = *id;
    line.start_time_ms = 0;
    line.end_time_ms = 2000;
    line.text = "Line 0";
    ASSERT_TRUE(db::segments::replace_for_session(*conn, *id, {line}));
    ASSERT_TRUE(db::summaries::insert(*conn, *id, std::nullopt, "Notes", "See [the docs](https://example.org/docs?q=1).",
                                      std::nullopt, std::nullopt));
  }
  ASSERT_TRUE(driver.invoke("plugin:event|emit", {{"event", "setup-complete"}, {"payload", Json::object()}}));
  ASSERT_TRUE(driver.invoke("plugin:event|emit", {{"event", "session-changed"}, {"payload", 1}}));
  ASSERT_TRUE(wait_until(driver,
                         "const r = document.querySelector('.session-row .sidebar-item'); if (!r) return false; r.click(); "
                         "return true;",
                         "the session row"));
  ASSERT_TRUE(wait_until(driver, "return !!document.querySelector('.summary-box .markdown a')", "the summary's link"));
  const auto before = driver.current_url();
  ASSERT_TRUE(before);
  auto link = driver.find(".summary-box .markdown a");
  ASSERT_TRUE(link);
  ASSERT_TRUE(driver.click(*link));
  ASSERT_TRUE(::parlowen::test::wait_until([&] { return read_text(opened).find("example.org") != std::string::npos; }))
      << read_text(driver.log_file());
  EXPECT_EQ(read_text(opened), "https://example.org/docs?q=1\n");
  EXPECT_EQ(driver.current_url().value_or(""), *before);
  EXPECT_EQ(driver.execute("return !!document.querySelector('.summary-box')").value_or(nullptr), Json(true));
}

}  // namespace
}  // namespace parlowen::test

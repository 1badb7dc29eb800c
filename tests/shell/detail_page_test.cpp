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
::testing::AssertionResult wait_until(WebDriver& driver, const std::string& script, const std::string& what,
                                      const Json& args = Json::array(),
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    auto value = driver.execute(script, args);
    if (value && *value == Json(true)) return ::testing::AssertionSuccess();
    last = value ? value->dump() : value.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::testing::AssertionFailure() << "timed out waiting for " << what << " (last answer: " << last << ")";
}

// The main window of the real program with sessions written into its database, announced
// to the page as another window and the core would: set-up done, a changed session.
class DetailPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop.ready()) << desktop.error(); }

  std::filesystem::path data() { return desktop.data_dir(PARLOWEN_APP_ID); }

  void start(WebDriver::Options options = {}) {
    program.emplace(desktop, PARLOWEN_PROGRAM, std::move(options));
    ASSERT_TRUE(program->ready()) << program->error();
    ASSERT_EQ(program->invoke("complete_setup").value_or(nullptr), (Json{{"ok", nullptr}}));
  }

  db::Connection database() {
    auto conn = db::connection::open(data());
    EXPECT_TRUE(conn) << conn.error().display();
    return std::move(*conn);
  }

  // A finished session of `seconds` whose audio is the recordings file `file` (there or not).
  std::int64_t add_session(db::Connection& conn, const std::string& title, const std::string& file, double seconds,
                           const std::string& created = "2026-01-05 14:03:00") {
    auto id = db::sessions::insert_recording(conn, title, file, created);
    EXPECT_TRUE(id) << id.error().display();
    EXPECT_TRUE(db::sessions::complete_recording(conn, *id, seconds));
    return *id;
  }

  // `count` segments, one every 2 s.
  static void add_segments(db::Connection& conn, std::int64_t id, int count, const std::string& text) {
    std::vector<db::segments::NewSegment> rows;
    for (int i = 0; i < count; ++i) {
      db::segments::NewSegment s;
      s.session_id = id;
      s.start_time_ms = i * 2000;
      s.end_time_ms = i * 2000 + 1900;
      s.text = text + " " + std::to_string(i);
      rows.push_back(std::move(s));
    }
    EXPECT_TRUE(db::segments::insert_batch(conn, rows));
  }

  void announce(const Json& changed = 1) {
    ASSERT_TRUE(program->invoke("plugin:event|emit", {{"event", "setup-complete"}, {"payload", Json::object()}}));
    ASSERT_TRUE(program->invoke("plugin:event|emit", {{"event", "session-changed"}, {"payload", changed}}));
  }

  // Clicks the sidebar row of `title` until the view shows it.
  ::testing::AssertionResult select(const std::string& title) {
    return wait_until(*program,
                      "const row = [...document.querySelectorAll('.session-row .sidebar-item')]"
                      "  .find((r) => r.textContent.includes(arguments[0]));"
                      "if (row && document.querySelector('.detail-title')?.textContent !== arguments[0]) row.click();"
                      "return document.querySelector('.detail-title')?.textContent === arguments[0];",
                      title, Json::array({title}));
  }

  // After two frames, so that the picture shows the page's current state.
  void shot(const std::string& name) {
    auto painted = program->execute_async(
        "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))");
    EXPECT_TRUE(painted) << painted.error();
    auto written = program->screenshot(std::filesystem::path(PARLOWEN_SHOTS) / ("webkit-detail-" + name + ".png"));
    EXPECT_TRUE(written) << written.error();
  }

  GuiSession desktop;
  std::optional<WebDriver> program;  // the driver of the started program
};

// The detail view's player in the real main window: a real recording by its asset URL.
TEST_F(DetailPage, PlaysSeeksByTrackAndRowAndTheActiveRowFollows) {
  const auto wav = data() / "recordings" / "meeting.wav";
  std::filesystem::create_directories(wav.parent_path());
  write_test_recording(wav, 30.0);
  start();
  {
    auto conn = database();
    add_segments(conn, add_session(conn, "Player meeting", wav.filename().string(), 30.0), 15, "Line");
  }
  announce();
  ASSERT_TRUE(select("Player meeting"));
  WebDriver& driver = *program;
  // What the audio element and the rows say, for a failure.
  auto state = [&] {
    return driver
        .execute(
            "const a = document.querySelector('.player audio'); const r = document.querySelector('.segment-active');"
            "return a && { time: a.currentTime, paused: a.paused, ended: a.ended, seeking: a.seeking, ready: "
            "a.readyState,"
            "  network: a.networkState, error: a.error?.message ?? null, active: r?.dataset.index ?? null,"
            "  label: document.querySelector('.player-play').getAttribute('aria-label') }")
        .value_or(Json())
        .dump();
  };
  ASSERT_TRUE(wait_until(
      driver, "const a = document.querySelector('.player audio'); return !!a && a.duration > 29.9 && a.duration < 30.1",
      "the recording's duration"))
      << read_text(driver.log_file());
  auto shown = driver.execute("return [...document.querySelectorAll('.player-time')].map((e) => e.textContent)");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (Json{"0:00", "0:30"}));
  shot("player");

  // Play.
  auto play = driver.find(".player-play");
  ASSERT_TRUE(play);
  ASSERT_TRUE(driver.click(*play));
  ASSERT_TRUE(wait_until(
      driver, "const a = document.querySelector('.player audio'); return !a.paused && a.currentTime > 0.2", "playback"))
      << read_text(driver.log_file());
  EXPECT_TRUE(wait_until(driver, "return document.querySelector('.player-play').getAttribute('aria-label') === 'Pause'",
                         "the Pause label"));

  // The track's middle is 15 s; the active row follows there (start 14 s: row 7, or later).
  auto track = driver.find(".player-track");
  ASSERT_TRUE(track);
  ASSERT_TRUE(driver.click(*track));
  auto moved = driver.execute("return document.querySelector('.player audio').currentTime");
  ASSERT_TRUE(moved && moved->is_number()) << (moved ? moved->dump() : moved.error());
  EXPECT_GE(moved->get<double>(), 14.5) << state();
  // Playback goes on from there before the next seek: WebKitGTK's player can stall (playing,
  // its time stuck) when a seek follows another at once.
  EXPECT_TRUE(wait_until(driver,
                         "const a = document.querySelector('.player audio'); return !a.seeking && a.currentTime >= 16",
                         "playback after the seek by the track"))
      << state();
  EXPECT_TRUE(wait_until(
      driver, "const r = document.querySelector('.segment-active'); return !!r && Number(r.dataset.index) >= 7",
      "the active row at 15 s"))
      << state();

  // A row seeks back to its start and plays on; the active row moves on with the playback.
  // (The list may be scrolling itself to the active row: the row is clicked in the page.)
  // The seek is read in the same script as the click, so a slow machine cannot play past it.
  // Now and then WebKitGTK's player stalls for good after a seek (playing, waiting for data,
  // its time stuck); the user's remedy, clicking the row again, is the test's too.
  auto followed = ::testing::AssertionFailure();
  for (int click = 0; click < 3 && !followed; ++click) {
    auto seeked = driver.execute(
        "document.querySelector(\".segment-row[data-index='2']\").click(); "
        "return document.querySelector('.player audio').currentTime;");
    ASSERT_TRUE(seeked && seeked->is_number()) << (seeked ? seeked->dump() : seeked.error());
    EXPECT_GE(seeked->get<double>(), 4.0);
    EXPECT_LT(seeked->get<double>(), 5.0);
    EXPECT_TRUE(wait_until(driver, "return !document.querySelector('.player audio').paused",
                           "playback after the seek by a row"))
        << state();
    followed = wait_until(
        driver, "const r = document.querySelector('.segment-active'); return !!r && Number(r.dataset.index) >= 3",
        "the active row following the playback", Json::array(), std::chrono::seconds(30));
  }
  EXPECT_TRUE(followed) << state() << read_text(driver.log_file());
  shot("player-playing");
}

// A link in a summary's Markdown, clicked in the real window: the page stays where it is and
// the URL goes to the desktop's opener.
TEST_F(DetailPage, AMarkdownLinkOpensOutsideAndThePageStays) {
  const auto opened = desktop.dir() / "opened";
  const auto bin = stand_in_xdg_open(desktop.dir().path(), opened);
  WebDriver::Options options;
  options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  start(std::move(options));
  {
    auto conn = database();
    // The summary block shows beside a transcript.
    const auto id = add_session(conn, "Linked meeting", "linked.wav", 3.0);
    add_segments(conn, id, 1, "Line");
    ASSERT_TRUE(db::summaries::insert(conn, id, std::nullopt, "Notes", "See [the docs](https://example.org/docs?q=1).",
                                      std::nullopt, std::nullopt));
  }
  announce();
  ASSERT_TRUE(select("Linked meeting"));
  WebDriver& driver = *program;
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

// Every transcript case, a summary box and each state of the activity cards in the real main
// window, for a person to look at in WebKitGTK.
TEST_F(DetailPage, TranscriptCasesASummaryBoxAndTheCardStates) {
  start();
  std::int64_t planning = 0;
  std::int64_t fresh = 0;
  std::int64_t transcribing = 0;
  {
    // Audio files that are not there: no player.
    auto conn = database();
    ASSERT_TRUE(db::sessions::insert_recording(conn, "Live recording", "live.wav", "2026-01-05 11:00:00"));
    transcribing = add_session(conn, "Being transcribed", "transcribed.wav", 512.0, "2026-01-05 10:00:00");
    ASSERT_TRUE(db::sessions::set_status(conn, transcribing, "transcribing"));
    fresh = add_session(conn, "Fresh recording", "fresh.wav", 512.0, "2026-01-05 09:45:00");
    planning = add_session(conn, "Weekly planning", "planning.wav", 512.0, "2026-01-05 09:30:00");
    add_segments(conn, planning, 250, "Point number");
    ASSERT_TRUE(db::summaries::insert(conn, planning, std::nullopt, "Meeting notes",
                                      "## Decisions\n- Ship the **beta** on Friday\n- Move the review to `Thursday`\n\n"
                                      "## Action items\n1. Send the schedule\n2. Book the room",
                                      std::string("qwen3-4b-q4"), 4200));
  }
  announce();
  WebDriver& driver = *program;
  auto content = [&](const std::string& text) {
    return wait_until(driver, "return document.querySelector('.content').textContent.includes(arguments[0])", text,
                      Json::array({text}));
  };

  ASSERT_TRUE(content("Choose a recording from the sidebar to view its transcript and summary."));
  shot("select-a-session");
  const struct {
    const char* title;
    const char* text;
    const char* shot;
  } cases[] = {
      {"Live recording", "Recording in progress. Transcript will be available after the recording is stopped.",
       "recording"},
      {"Fresh recording", "Transcribe this recording to see the text here.", "no-transcript"},
      {"Being transcribed", "No transcript available.", "transcribing"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(select(c.title)) << read_text(driver.log_file());
    EXPECT_TRUE(content(c.text));
    EXPECT_EQ(driver.execute("return !!document.querySelector('.player')").value_or(nullptr), Json(false)) << c.title;
    shot(c.shot);
  }
  // The selected session removed by another writer.
  {
    auto conn = database();
    ASSERT_TRUE(db::sessions::remove(conn, transcribing));
  }
  ASSERT_TRUE(driver.invoke("plugin:event|emit", {{"event", "session-changed"}, {"payload", transcribing}}));
  EXPECT_TRUE(content("The selected session could not be found."));
  shot("session-not-found");

  ASSERT_TRUE(select("Weekly planning"));
  ASSERT_TRUE(wait_until(driver,
                         "return document.querySelectorAll('.segment-row').length === 100 && "
                         "document.querySelector('.segment-more')?.textContent === 'Showing 100 of 250 segments...'",
                         "100 rows of 250"));
  EXPECT_EQ(driver.execute("return document.querySelector('.detail-meta').textContent").value_or(nullptr),
            Json("05/01/2026, 09:30 · 08:32"));
  shot("long-transcript");
  ASSERT_TRUE(wait_until(driver, "return document.querySelectorAll('.summary-box .markdown li').length === 4",
                         "the summary box"));
  EXPECT_EQ(driver.execute("return document.querySelector('.summary-box strong').textContent").value_or(nullptr),
            Json("beta"));
  ASSERT_TRUE(driver.execute("document.querySelector('.summary-box').scrollIntoView({ block: 'end' }); return true"));
  shot("summary-box");

  // Cards from the core's events. An expanded card stays when it ends, so each state is
  // looked at without a race with its removal.
  auto emit = [&](const std::string& event, const Json& payload) {
    auto sent = driver.invoke("plugin:event|emit", {{"event", event}, {"payload", payload}});
    EXPECT_TRUE(sent) << sent.error();
  };
  auto expand = [&](const std::string& id) {
    auto done = driver.execute(
        "document.querySelector(`[data-activity-id=\"${arguments[0]}\"] .activity-header`).click(); return true",
        Json::array({id}));
    EXPECT_TRUE(done) << done.error();
  };
  const std::string transcribe = "transcribe-" + std::to_string(fresh);
  const std::string summary = "summary-" + std::to_string(planning);
  emit("transcription-estimate", {{"session_id", fresh}, {"estimate_ms", 45000}, {"based_on_history", false}});
  ASSERT_TRUE(wait_until(driver,
                         "return document.querySelector('.activity-running .activity-estimate')?.textContent === "
                         "'Estimated less than a minute'",
                         "the running card's estimate"));
  for (const char* stage : {"Processing 3 parts...", "Summarizing part 2 of 3..."})
    emit("summary-progress", {{"session_id", planning}, {"status", "chunked"}, {"detail", stage}});
  ASSERT_TRUE(wait_until(driver,
                         "return document.querySelector(`[data-activity-id=\"" + summary +
                             "\"] .activity-label`)?.textContent === 'Summarizing part 2 of 3...'",
                         "the summary stage"));
  shot("cards-running");

  emit("summary-progress", {{"session_id", planning}, {"status", "generating"}, {"detail", "Combining summaries..."}});
  expand(summary);
  for (const char* token : {"## Decisions\n", "- Ship the **beta** on Friday\n", "- Review the open issues"})
    emit("summary-token", {{"session_id", planning}, {"token", token}});
  ASSERT_TRUE(wait_until(
      driver,
      "return document.querySelectorAll(`[data-activity-id=\"" + summary + "\"] .activity-region li`).length === 2",
      "the streamed text"));
  shot("cards-streaming");

  expand(transcribe);
  emit("transcription-error", {{"session_id", fresh}, {"error", "Transcription failed: the file is unreadable"}});
  emit("summary-progress", {{"session_id", planning}, {"status", "complete"}, {"detail", nullptr}});
  auto card = [&](const std::string& id) { return "document.querySelector(`[data-activity-id=\"" + id + "\"]`)"; };
  EXPECT_TRUE(wait_until(driver,
                         "const c = " + card(transcribe) +
                             "; return c?.classList.contains('activity-error') && "
                             "c.querySelector('.activity-region')?.textContent.trim() === 'Transcription failed: the "
                             "file is unreadable' && "
                             "!c.querySelector('.activity-estimate')",
                         "the failed card"))
      << driver.execute("return " + card(transcribe) + "?.outerHTML").value_or(nullptr);
  EXPECT_TRUE(
      wait_until(driver, "return " + card(summary) + "?.classList.contains('activity-complete')", "the completed card"))
      << driver.execute("return " + card(summary) + "?.outerHTML").value_or(nullptr);
  shot("cards-failed-complete");
}

}  // namespace
}  // namespace parlowen::test

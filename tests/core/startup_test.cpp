// Start-up's window choice and global shortcut, against the recording fake of the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "db/connection.h"
#include "db/settings.h"
#include "startup.h"
#include "support/checks.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

// Fixture for one start-up step on a fake app. Tests that loop over cases call TearDown() and
// SetUp() themselves, so that recorded calls start from nothing in each case.
class StartupSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
    app->set_window_visible("main", true);  // as configured
  }
  void TearDown() override { FakeApp::release(app); }

  // No value deletes the row, which keeps a missing setting apart from one stored as empty text. A
  // failed assertion here leaves this helper, not the calling test.
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (value)
      ASSERT_TRUE(db::settings::set(app->db(), key, *value));
    else
      ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = ?1", key));
  }

  std::shared_ptr<FakeApp> app;
  // Lives as long as the fixture object and is not renewed by SetUp(), so its lines add up over
  // the cases of a looping test.
  LogCapture log;
};

TEST_F(StartupSteps, SetupIsShownUnlessCompletedIsExactlyTrue) {
  // A missing row and near misses such as "TRUE" or a trailing newline must count as not
  // completed: the comparison neither trims nor folds case.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("false"), std::optional<std::string>("TRUE"),
        std::optional<std::string>("true\n")}) {
    SCOPED_TRACE(value.value_or("<missing>"));
    // A new app drops the window calls of the previous case; otherwise the exact list compared
    // below would grow with each round.
    TearDown();
    SetUp();
    set("setup_completed", value);
    startup::choose_start_window(*app);
    // The order is part of the check: setup is shown and focused before main is hidden, so there
    // is no moment with both windows hidden.
    EXPECT_EQ(app->window_calls(), (std::vector<std::string>{"show setup", "focus setup", "hide main"}));
    EXPECT_TRUE(*app->is_window_visible("setup"));
    EXPECT_FALSE(*app->is_window_visible("main"));
  }
  TearDown();
  SetUp();
  set("setup_completed", "true");
  startup::choose_start_window(*app);
  // A completed setup leaves the windows as configured: main is visible because SetUp() made it
  // so, not through a call of this step.
  EXPECT_TRUE(app->window_calls().empty());
  EXPECT_TRUE(*app->is_window_visible("main"));
  EXPECT_FALSE(*app->is_window_visible("setup"));
}

TEST_F(StartupSteps, AMissingSetupWindowIsSkipped) {
  // Without the window there is nothing to show or focus, and neither call may be recorded, yet
  // main is still hidden.
  app->remove_window("setup");
  startup::choose_start_window(*app);
  EXPECT_EQ(app->window_calls(), (std::vector<std::string>{"hide main"}));
}

TEST_F(StartupSteps, ShortcutFollowsTheSettingsAndWarnsWithoutStopping) {
  // One row of settings with the registrations and log lines it must produce. A registration that
  // is refused still counts as a call, so "held elsewhere" expects both a call and a warning.
  struct Case {
    const char* name;
    std::optional<std::string> enabled;  // none: no row
    std::optional<std::string> key;
    std::vector<std::string> calls;
    std::vector<std::string> warnings;
  };
  // A missing switch row counts as on, while a stored value other than "true" turns the shortcut
  // off. A missing key row falls back to CmdOrCtrl+Shift+R. A key that cannot be read is reported
  // before registration is tried, hence its empty call list.
  const std::vector<Case> cases = {
      {"seeded", "true", "CmdOrCtrl+Shift+R", {"register CmdOrCtrl+Shift+R"}, {}},
      {"no switch row", std::nullopt, "Alt+F5", {"register Alt+F5"}, {}},
      {"no key row", "true", std::nullopt, {"register CmdOrCtrl+Shift+R"}, {}},
      {"false", "false", "Alt+F5", {}, {}},
      {"0", "0", "Alt+F5", {}, {}},
      {"yes", "yes", "Alt+F5", {}, {}},
      {"unknown key", "true", "Ctrl+Hyper+Q", {}, {"WARN parlowen_lib: Invalid global shortcut key: Ctrl+Hyper+Q"}},
      {"held elsewhere",
       "true",
       "Ctrl+Alt+T",
       {"register Ctrl+Alt+T"},
       {"WARN parlowen_lib: Failed to register global shortcut: the combination is held by another client"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Set again in each round because the refusal belongs to the app just created. Just the last
    // case asks for this combination.
    app->refuse_shortcut("Ctrl+Alt+T", "the combination is held by another client");
    set("global_shortcut_enabled", c.enabled);
    set("global_shortcut_key", c.key);
    // The log holds the lines of earlier cases and of SetUp() too. Remembering its length here
    // lets the check below compare just what this step added.
    const auto before = log.lines().size();
    startup::register_start_shortcut(*app);
    EXPECT_EQ(app->shortcut_calls(), c.calls);
    const auto lines = log.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.warnings);
  }
}

}  // namespace
}  // namespace parlowen::test

namespace parlowen::test {
namespace {

// Another program holds the write lock past the connection's 5 s wait: the start waits,
// says once what for, and goes on once the lock is gone.
TEST(StartUnderALock, WaitsForAnotherProgramsWriteLock) {
  auto app = FakeApp::create();
  ASSERT_TRUE(app);
  LogCapture log;
  // A second connection to the same data directory plays the other program.
  auto other = db::connection::open(app->dir() / "data");
  ASSERT_TRUE(other) << other.error();
  // BEGIN IMMEDIATE takes the write lock at once rather than at the first write. The inserted row
  // stays uncommitted, so it must be gone after the rollback.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE; INSERT OR REPLACE INTO settings (key, value) VALUES ('x', 'y')"));
  const std::string waiting =
      "WARN parlowen_lib::startup: Another program holds a write lock on parlowen.db; waiting for it to be released";
  // The lock is released from a second thread because prepare_database() blocks this one. It is
  // held until the warning has been logged, which proves that the start really waited; the
  // two-minute limit keeps a missing warning from hanging the test.
  std::thread release([&] {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         log.count(waiting) == 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)other->execute_batch("ROLLBACK");
  });
  auto conn = startup::prepare_database(app->dir() / "data");
  // Joined before the assertions: leaving the test with a joinable thread would end the whole
  // process.
  release.join();
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(log.count(waiting), 1u);
  auto seeded =
      conn->query("SELECT COUNT(*) FROM settings WHERE key = 'x'")->one([](db::Row& r) { return r.int64(0); });
  // A failed query gives -1, so it cannot pass for a count of zero.
  EXPECT_EQ(seeded ? *seeded : -1, 0);
}

// The same wait, told to its caller and ended by a stop: the start answers that it was
// stopped while the lock still holds, and none of its steps was written.
TEST(StartUnderALock, TellsOfTheWaitAndEndsItWhenStopped) {
  auto app = FakeApp::create();
  ASSERT_TRUE(app);
  LogCapture log;
  // Removed beforehand so that the count at the end can tell whether the start wrote this row
  // again.
  ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = 'setup_completed'"));
  auto other = db::connection::open(app->dir() / "data");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
  std::stop_source stop;
  int told = 0;
  // Runs on its own thread, so this one can time the wait. The callback asks for the stop at the
  // moment it is told of the wait, which guarantees that the start was already held up by the
  // lock.
  auto started = std::async(std::launch::async, [&] {
    return startup::prepare_database(app->dir() / "data", {[&] {
                                                             // A plain int will do: the test reads it after
                                                             // started.get(), which makes the task's writes
                                                             // visible here.
                                                             ++told;
                                                             stop.request_stop();
                                                           },
                                                           stop.get_token()});
  });
  // The outcome is stored and asserted after the rollback. The future's destructor waits for the
  // task, so leaving the test with the lock still held could hang on a start that ignores the
  // stop.
  const bool ended = started.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  (void)other->execute_batch("ROLLBACK");
  ASSERT_TRUE(ended);
  auto conn = started.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), startup::kStopped);
  EXPECT_EQ(told, 1);
  auto seeded = app->db().query("SELECT COUNT(*) FROM settings WHERE key = 'setup_completed'")->one([](db::Row& r) {
    return r.int64(0);
  });
  EXPECT_EQ(seeded ? *seeded : -1, 0);
}

TEST(InterruptedJobs, TranscriptionsAndDownloadsAreBroughtBackAtStartUp) {
  auto app = FakeApp::create();
  ASSERT_TRUE(app);
  LogCapture log;
  auto db = app->db();  // nothing else runs
  // Inserted in this order into an empty table, the sessions get the ids 1, 2 and 3, which the
  // segments and the expected log lines refer to.
  for (const char* title : {"with segments", "without segments", "done"}) {
    ASSERT_TRUE(db.execute("INSERT INTO sessions (title, status, created_at) VALUES (?1, ?2, 'x')", title,
                           std::string(title) == "done" ? "completed" : "transcribing"));
  }
  ASSERT_TRUE(
      db.execute("INSERT INTO segments (session_id, start_time_ms, end_time_ms, text) VALUES (1, 0, 10, 'a'), "
                 "(1, 10, 20, 'b')"));
  // A download killed midway: its partial file; another model's finished file stays.
  const auto whisper = app->dir() / "cache" / "models" / "whisper";
  create_file(whisper / "ggml-small.en.bin.part", "partial");
  create_file(whisper / "ggml-tiny.en.bin", "finished");
  ASSERT_TRUE(db.execute("UPDATE models SET status = 'downloading' WHERE id = 'whisper-small-en'"));
  ASSERT_TRUE(
      db.execute("UPDATE models SET status = 'ready', file_path = 'whisper/ggml-tiny.en.bin' "
                 "WHERE id = 'whisper-tiny-en'"));

  // Two starts in a row: the second must find nothing left to repair, which is why the log below
  // still holds three lines and not six.
  for (int start = 0; start < 2; ++start) {
    auto conn = startup::prepare_database(app->dir() / "data");
    ASSERT_TRUE(conn) << conn.error();
    startup::finish_interrupted_downloads(*conn, app->dir() / "cache");
  }
  auto text = [&](const std::string& sql) { return *db.query(sql)->one([](db::Row& r) { return r.text(0); }); };
  // The inner query fixes the order before the statuses are joined. Session 1 has two segments and
  // is completed, session 2 has none and becomes an error, session 3 was already done.
  EXPECT_EQ(text("SELECT group_concat(status, ' ') FROM (SELECT status FROM sessions ORDER BY id)"),
            "completed error completed");
  // Appending '' turns the count into text for the reader above.
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM segments WHERE session_id = 1"), "2");
  EXPECT_EQ(text("SELECT status FROM models WHERE id = 'whisper-small-en'"), "available");
  EXPECT_EQ(text("SELECT status FROM models WHERE id = 'whisper-tiny-en'"), "ready");
  EXPECT_FALSE(std::filesystem::exists(whisper / "ggml-small.en.bin.part"));
  EXPECT_TRUE(std::filesystem::exists(whisper / "ggml-tiny.en.bin"));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO parlowen_lib::startup: Interrupted transcription of session 1 completed with its 2 "
                             "segments",
                             "INFO parlowen_lib::startup: Interrupted transcription of session 2 has no segments; "
                             "marked as error",
                             "INFO parlowen_lib::startup: Interrupted download of model whisper-small-en discarded; "
                             "available again",
                         }));
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace parlowen::test

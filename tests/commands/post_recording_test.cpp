// The post-recording task on a real database, a real WAV file and a generated Whisper model.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "commands/recording.h"
#include "db/segments.h"
#include "db/settings.h"
#include "db/summaries.h"
#include "fixtures/whisper_model.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/recorded_session.h"

namespace parlowen::test {
namespace {

using namespace commands::recording;

// Stands between the level and the text of each line this module logs. `task_lines` both picks
// lines by it and cuts it out.
constexpr const char* kTarget = "parlowen_lib::commands::recording: ";

// Each case gets a fresh app and a fresh log capture. Tests that loop over a table call `TearDown`
// and `SetUp` themselves to get the same between rows.
class PostRecording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_few_cpus(2); }

  void SetUp() override {
    logs = std::make_unique<LogCapture>();
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  void TearDown() override {
    FakeApp::release(app);
    // Reset here and not by the assignment in the next `SetUp`: that would build the new capture
    // before destroying the old one, whose end would then remove both.
    logs.reset();
  }

  // A two-second session ready to be transcribed, with the model already selected. The counter
  // keeps the file names apart when a test records more than once.
  std::int64_t recorded() {
    select_test_whisper_model(*app);
    return add_recorded_session(*app, "recording_" + std::to_string(++files_) + ".wav", 2.0);
  }

  // No value means that the row is deleted, so the reader has to fall back on its own default.
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (value) {
      ASSERT_TRUE(db::settings::set(app->db(), key, *value));
    } else {
      ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = ?1", key));
    }
  }

  // The task's own lines, without the target.
  std::vector<std::string> task_lines() const {
    std::vector<std::string> out;
    for (const auto& l : logs->lines()) {
      const auto at = l.find(kTarget);
      // Turns "INFO parlowen_lib::commands::recording: text" into "INFO text". Lines from other
      // modules don't contain the target and are dropped.
      if (at != std::string::npos) out.push_back(l.substr(0, at) + l.substr(at + std::string(kTarget).size()));
    }
    return out;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.name);
    return out;
  }

  // The exception has to leave the scope of the guard: the lock is poisoned because its guard is
  // destroyed during unwinding. Later attempts to lock then fail with the "poisoned lock" text.
  void poison_db() {
    try {
      auto guard = app->state().db.lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }

  std::shared_ptr<FakeApp> app;
  std::unique_ptr<LogCapture> logs;  // one per case: a capture's end removes every capture
  int files_ = 0;
};

TEST_F(PostRecording, AutoSummaryOffEndsSilentlyAfterTranscriptionComplete) {
  const auto id = recorded();
  set("auto_summary", "false");
  app->runtime().block_on(post_recording::run(app, id));
  const auto n = std::to_string(id);
  EXPECT_EQ(task_lines(), (std::vector<std::string>{"INFO Auto-transcribing session " + n,
                                                    "INFO Auto-transcription complete for session " + n}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"session-changed", "transcription-estimate", "session-changed",
                                                     "transcription-complete"}));
  // The payload is the bare session id, not an object.
  EXPECT_EQ(app->events("transcription-complete").at(0).payload.dump(), n);
  EXPECT_FALSE(db::segments::get_by_session(app->db(), id)->empty());
}

// Which summary the task asks for after a good transcription. No summarisation model is
// selected, so an attempted summary ends with the task's ERROR line.
TEST_F(PostRecording, SettingsDecideTheAutomaticSummary) {
  struct Case {
    std::string name;
    std::optional<std::string> auto_summary;  // none: no row; "<blob>": unreadable
    std::optional<std::string> slug;
    bool summarized_before = false;
    std::vector<std::string> after_transcription;  // the task's lines, "{}" for the session id
  };
  // A missing summarization model is logged as a warning. The "{}" stays in this constant and is
  // filled in only in copies, so the table's lines can still be compared with it further down.
  const std::string failed =
      "WARN Auto-summary failed for session {}: No summarization model selected. Please download one in Settings.";
  // Only the exact text "true", or a setting that is missing or unreadable, leads to a summary.
  // The slug is compared exactly too, and falls back to "general" when it is missing or
  // unreadable.
  const std::vector<Case> cases = {
      {"defaults",
       std::nullopt,
       std::nullopt,
       false,
       {"INFO Auto-summarizing session {} with template 'general'", failed}},
      {"on with a slug",
       "true",
       "action_items",
       false,
       {"INFO Auto-summarizing session {} with template 'action_items'", failed}},
      {"unreadable", "<blob>", "<blob>", false, {"INFO Auto-summarizing session {} with template 'general'", failed}},
      {"off", "false", "general", false, {}},
      {"upper-case TRUE is off", "TRUE", "general", false, {}},
      {"slugs compare exactly", "true", "General", false, {"WARN Auto-summary template 'General' not found, skipping"}},
      {"unknown slug", "true", "nope", false, {"WARN Auto-summary template 'nope' not found, skipping"}},
      {"summarized before", "true", "general", true, {"INFO Session {} already has summaries, skipping auto-summary"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings, summaries, events and log lines would otherwise carry over from one row to the
    // next. In the first round this replaces the app that the framework has just set up.
    TearDown();
    SetUp();
    const auto id = recorded();
    for (const auto& [key, value] : {std::pair{"auto_summary", c.auto_summary}, {"auto_summary_template", c.slug}}) {
      // An empty optional is not equal to the marker, so a setting without a value goes on to
      // `set`, which deletes its row.
      if (value == "<blob>") {
        // A blob where text is expected, so the row exists but can't be read as a string.
        ASSERT_TRUE(app->db().execute("UPDATE settings SET value = x'00' WHERE key = ?1", key));
      } else {
        set(key, value);
      }
    }
    if (c.summarized_before) {
      // One earlier summary is enough for the task to leave the session alone.
      ASSERT_TRUE(db::summaries::insert(app->db(), id, 4, "General", "x", "m", 1));
    }

    app->runtime().block_on(post_recording::run(app, id));
    const auto n = std::to_string(id);
    std::vector<std::string> expected = {"INFO Auto-transcribing session " + n,
                                         "INFO Auto-transcription complete for session " + n};
    // Taken by value, since filling in the id must not change the table.
    for (auto line : c.after_transcription) {
      if (const auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, n);
      expected.push_back(line);
    }
    EXPECT_EQ(task_lines(), expected);
    // The transcription is reported exactly once, whatever becomes of the summary.
    EXPECT_EQ(app->events("transcription-complete").size(), 1u);
    // A failed summary reaches the windows with its text.
    const auto progress = app->events("summary-progress");
    if (!c.after_transcription.empty() && c.after_transcription.back() == failed) {
      ASSERT_EQ(progress.size(), 1u);
      EXPECT_EQ(progress[0].payload.dump(), R"({"session_id":)" + n +
                                                R"(,"status":"error","detail":"No summarization model selected. )"
                                                R"(Please download one in Settings."})");
    } else {
      // Being switched off or skipped is not a failure, so the windows hear nothing about a
      // summary.
      EXPECT_TRUE(progress.empty());
    }
  }
}

TEST_F(PostRecording, AFailedTranscriptionSendsItsErrorAndTriesNoSummary) {
  // A session with its file and no transcription model (setup not done: a warning), then one
  // whose selected model has no file (an error).
  struct Case {
    const char* level;
    std::string cause;
  };
  for (const Case& c : {Case{"WARN", "No transcription model selected. Please download one in Settings."},
                        Case{"ERROR", "Transcription model file not found on disk"}}) {
    SCOPED_TRACE(c.cause);
    TearDown();
    SetUp();
    if (std::string(c.level) == "ERROR") {
      // Written directly because `select_model` refuses a model that isn't "ready". The row is
      // then selected without having a file.
      ASSERT_TRUE(app->db().execute("UPDATE models SET is_selected = 1 WHERE id = 'whisper-tiny-en'"));
    }
    // Not `recorded()`, which would select a working test model and so hide both failures.
    const auto id = add_recorded_session(*app, "recording_x.wav", 1.0);
    app->runtime().block_on(post_recording::run(app, id));
    const auto n = std::to_string(id);
    EXPECT_EQ(task_lines(), (std::vector<std::string>{"INFO Auto-transcribing session " + n,
                                                      std::string(c.level) + " Auto-transcription failed for session " +
                                                          n + ": " + c.cause}));
    // The only event: both causes are found before the task announces any change to the session.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"transcription-error"}));
    EXPECT_EQ(app->events("transcription-error").at(0).payload.dump(),
              R"({"error":")" + c.cause + R"(","session_id":)" + n + "}");
  }
}

TEST_F(PostRecording, APoisonedDatabaseLockEndsTheTaskAtEachOfItsThreePoints) {
  // Recorded first, since adding a session needs the database that is about to become unusable.
  const auto id = recorded();
  poison_db();
  // The three steps are called one by one, because in a full run the first failure would end the
  // task before the others were reached. Each gives the answer that stops the task, no template or
  // no wish for a summary, and logs its own line.
  EXPECT_EQ(post_recording::auto_summary_template(*app), std::nullopt);
  EXPECT_FALSE(post_recording::wants_summary(*app, id));
  EXPECT_EQ(post_recording::template_id(*app, "general"), std::nullopt);
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(task_lines(), (std::vector<std::string>{"ERROR Failed to lock db for auto-summary: " + poisoned,
                                                    "ERROR Failed to lock db for has_summaries check: " + poisoned,
                                                    "ERROR Failed to lock db for template lookup: " + poisoned}));
}

TEST_F(PostRecording, TwoTasksRunSideBySide) {
  const auto first = recorded();
  const auto second = recorded();
  spawn_post_recording(app, first);
  spawn_post_recording(app, second);
  ASSERT_TRUE(app->wait_for_events(
      [](const auto& events) {
        // Errors count as an end too, so a failed transcription is reported by the next check at
        // once instead of after the two minutes.
        int ended = 0;
        for (const auto& e : events) ended += e.name == "transcription-complete" || e.name == "transcription-error";
        return ended == 2;
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(app->events("transcription-complete").size(), 2u);
  // The summary is tried after "transcription-complete", so its log line may still be to come.
  // Each task holds a reference to the app, and a count of one means that both have finished; the
  // wait gives up after 3000 rounds of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && app.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const auto id : {first, second}) {
    // Exactly one line for each id shows that neither task was lost or took over the other's
    // session.
    EXPECT_EQ(logs->count(std::string("WARN ") + kTarget + "Auto-summary failed for session " + std::to_string(id) +
                          ": No summarization model selected. Please download one in Settings."),
              1u);
  }
}

}  // namespace
}  // namespace parlowen::test

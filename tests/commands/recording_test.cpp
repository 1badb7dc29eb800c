// The recording commands against the scripted audio layer and the recording fake of the shell.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "commands/recording.h"
#include "db/settings.h"
#include "lifecycle.h"
#include "startup.h"
#include "state.h"
#include "support/checks.h"
#include "support/fake_app.h"
#include "support/fake_backend.h"
#include "support/fake_host_fixture.h"

namespace parlowen::test {
namespace {

using audio::backend::SampleFormat;
using audio::backend::StreamConfig;
using namespace commands::recording;
using namespace std::chrono_literals;

// Gives each test a new app and a mono 16 kHz microphone as the default input. A test runs
// commands on the app, feeds samples with `deliver_f32`, and reads the outcome from the sessions
// table, the sent events, the tray texts and the folder of files. The recording runs on its own
// thread and the statuses come from a ticker, so a test waits for a state or an event before it
// checks what follows from it.
class RecordingCommands : public FakeHostTest {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
    // At 16 kHz mono one delivered sample makes one frame of the file, so 8000 samples are 0.5 s.
    mic = host.add({.name = "Fake Mic", .input_config = StreamConfig{1, 16000, SampleFormat::F32}});
    host.set_default_input(mic);
  }

  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(db::settings::set(app->db(), key, value)); }

  // Answers the first column as text: a NULL as "NULL" and a failed query as its error text, so a
  // comparison fails with the reason in view. The column is read as text, so counts are turned
  // into text in the SQL with `|| ''`.
  std::string text(const std::string& sql) {
    auto v = app->db().query(sql)->one([](db::Row& r) { return r.opt_text(0).value_or("NULL"); });
    return v ? *v : v.error().display();
  }

  // Waits up to 200 x 5 ms = 1 s for the stream to run, and returns without failing if it does
  // not.
  void wait_playing() {
    for (int i = 0; i < 200 && !mic->playing(); ++i) std::this_thread::sleep_for(5ms);
  }

  // Waits up to 10 s for the recorder to come to rest. It is for recordings that end without a
  // stop, or whose thread outlives the command that ended them.
  void wait_idle() {
    for (int i = 0; i < 1000 && get_recording_status(*app)->is_recording; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(get_recording_status(*app)->is_recording);
  }

  std::filesystem::path recordings() const { return app->dir() / "data" / "recordings"; }

  std::set<std::string> files() const {
    std::set<std::string> out;
    std::error_code ec;
    // With the error code form, a folder that does not exist yet gives an empty set instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(recordings(), ec))
      out.insert(e.path().filename().string());
    return out;
  }

  // Starts a recording and hands it half a second of sound.
  std::int64_t record_half_second() {
    auto started = start_recording(app);
    EXPECT_TRUE(started) << started.error();
    wait_playing();
    mic->deliver_f32(std::vector<float>(8000, 0.5f));
    EXPECT_TRUE(app->wait_for_events([](const auto& events) {
      for (const auto& e : events)
        if (e.name == "recording-status" && e.payload["duration_seconds"].template get<double>() >= 0.5) return true;
      return false;
    }));
    // EXPECT does not end the helper, so a failed start gets here; it is answered with 0 instead
    // of reading an absent id.
    return started ? *started->session_id : 0;
  }

  commands::CommandResult<RecordingStatus> stop() { return app->runtime().block_on(stop_recording(app)); }
  commands::CommandResult<RecordingStatus> cancel() { return app->runtime().block_on(cancel_recording(app)); }

  void TearDown() override { FakeApp::release(app); }

  std::shared_ptr<FakeApp> app;
  std::shared_ptr<audio::fake_backend::FakeDevice> mic;
};

TEST_F(RecordingCommands, StartStopMakesACompletedSessionAndItsFile) {
  set("record_system_audio", "false");
  auto started = start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
  // Compared as text, so the order of the fields and the form `0.0` are fixed along with the
  // values.
  EXPECT_EQ(to_json(*started).dump(),
            R"({"is_recording":true,"is_paused":false,"duration_seconds":0.0,"audio_level":0.0,"session_id":)" +
                std::to_string(id) + "}");
  EXPECT_EQ(start_recording(app).error(), "Already recording");
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), "1");
  EXPECT_EQ(text("SELECT status FROM sessions"), "recording");
  EXPECT_TRUE(text("SELECT title FROM sessions").starts_with("Recording "));
  const auto file = text("SELECT audio_file_path FROM sessions");
  EXPECT_TRUE(file.starts_with("recording_") && file.ends_with(".wav")) << file;

  wait_playing();
  mic->deliver_f32(std::vector<float>(8000, 0.5f));
  ASSERT_TRUE(app->wait_for_events([](const auto& events) {
    for (const auto& e : events)
      if (e.name == "recording-status" && e.payload["duration_seconds"].template get<double>() > 0) return true;
    return false;
  }));
  auto status = get_recording_status(*app);
  EXPECT_TRUE(status->is_recording);
  // A status asked for carries no session id; the answer of a start and the ticker's running
  // statuses do.
  EXPECT_EQ(status->session_id, std::nullopt);

  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->is_recording);
  EXPECT_DOUBLE_EQ(stopped->duration_seconds, 0.5);
  EXPECT_EQ(stopped->session_id, std::nullopt);
  // The three columns come back as one string: `completed`, 8000 / 16000 = 0.5, and 1 for an
  // `updated_at` that is set.
  EXPECT_EQ(text("SELECT status || ' ' || duration_seconds || ' ' || (updated_at IS NOT NULL) FROM sessions"),
            "completed 0.5 1");

  SF_INFO info{};
  const auto path = app->dir() / "data" / "recordings" / file;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.frames, 8000);
  // The file has two channels even with system audio switched off and a mono microphone.
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 16000);

  // The ticker ends with exactly one idle status; the tray went to "Stop" and back.
  ASSERT_TRUE(app->wait_for_events([](const auto& events) {
    for (const auto& e : events)
      if (e.name == "recording-status" && !e.payload["is_recording"]) return true;
    return false;
  }));
  // Time for a second idle status to arrive, if the ticker sent one. The first would then stand
  // before the last entry and fail the loop below, which wants every earlier status to be a
  // running one.
  std::this_thread::sleep_for(250ms);
  auto statuses = app->events("recording-status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.back().payload.dump(),
            R"({"is_recording":false,"is_paused":false,"duration_seconds":0.0,"audio_level":0.0,"session_id":null})");
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].payload["session_id"], id);
    EXPECT_TRUE(statuses[i].payload["is_recording"]);
  }
  auto changed = app->events("session-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, id);
  EXPECT_EQ(app->tray_texts(), (std::vector<std::string>{"Stop Recording", "Start Recording"}));
  EXPECT_EQ(app->window_calls(), (std::vector<std::string>{"show overlay", "focus overlay"}));
}

TEST_F(RecordingCommands, RefusalsAnswerTheirTexts) {
  EXPECT_EQ(stop().error(), "Not recording");
  EXPECT_EQ(cancel().error(), "Not recording");
  EXPECT_EQ(pause_recording(*app).error(), "Not recording");
  EXPECT_EQ(resume_recording(*app).error(), "Not paused");
  EXPECT_TRUE(app->tray_texts().empty());

  ASSERT_TRUE(start_recording(app));
  EXPECT_EQ(resume_recording(*app).error(), "Not paused");
  ASSERT_TRUE(pause_recording(*app));
  // A paused recording refuses a second pause with the text for no recording at all, though a
  // start is still refused with "Already recording".
  EXPECT_EQ(pause_recording(*app).error(), "Not recording");
  EXPECT_TRUE(get_recording_status(*app)->is_paused);
  // The ticker reports the pause too.
  EXPECT_TRUE(app->wait_for_events([](const auto& events) {
    for (const auto& e : events)
      if (e.name == "recording-status" && e.payload["is_recording"] && e.payload["is_paused"]) return true;
    return false;
  }));
  EXPECT_EQ(start_recording(app).error(), "Already recording");
  ASSERT_TRUE(resume_recording(*app));
  ASSERT_TRUE(stop());
}

TEST_F(RecordingCommands, CancelDeletesTheFileAndTheRow) {
  ASSERT_TRUE(start_recording(app));
  wait_playing();
  mic->deliver_f32(std::vector<float>(1600, 0.5f));
  // Time for the recording thread to make its file, so that the later check proves a deletion.
  std::this_thread::sleep_for(250ms);
  const auto file = app->dir() / "data" / "recordings" / text("SELECT audio_file_path FROM sessions");
  EXPECT_TRUE(std::filesystem::exists(file));
  auto r = cancel();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, RecordingStatus{});
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), "0");
  EXPECT_TRUE(app->events("session-changed").empty());
  EXPECT_EQ(app->tray_texts().back(), "Start Recording");
}

TEST_F(RecordingCommands, AFailedStartLeavesNoSessionBehind) {
  // With no microphone to open, the start itself answers the error. A microphone that opens but
  // does not play is different: that start succeeds and the recording fails later.
  host.set_default_input(nullptr);
  EXPECT_EQ(start_recording(app).error(), "No default input device found");
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), "0");
  EXPECT_TRUE(app->tray_texts().empty());
  EXPECT_TRUE(app->window_calls().empty());
}

TEST_F(RecordingCommands, StopWithTheRowGoneStillStops) {
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(app->db().execute("DELETE FROM sessions"));
  auto r = stop();
  ASSERT_TRUE(r) << r.error();
  // There is no session left to name, so no `session-changed` goes out; the tray is set back all
  // the same.
  EXPECT_TRUE(app->events("session-changed").empty());
  EXPECT_EQ(app->tray_texts().back(), "Start Recording");
}

TEST_F(RecordingCommands, StopAndCancelActOnTheNewestRecordingRow) {
  // An older row stuck at `recording` takes id 1, so the first start gets id 2 and the second id
  // 3. The stop must complete 2 and the cancel delete 3, which leaves `1:recording,2:completed`.
  ASSERT_TRUE(app->db().execute("INSERT INTO sessions (title, status, created_at) VALUES ('old', 'recording', 'x')"));
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop());
  EXPECT_EQ(text("SELECT group_concat(title || ':' || status, ',') FROM (SELECT * FROM sessions ORDER BY id)"),
            "old:recording," + text("SELECT title FROM sessions WHERE id = 2") + ":completed");
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(cancel());
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM sessions ORDER BY id)"),
            "1:recording,2:completed");
}

TEST_F(RecordingCommands, SystemAudioIsOpenedOnlyWhenWanted) {
  auto speakers = host.add({.name = "Speakers",
                            .input = false,
                            .input_config = audio::backend::failure("not an input device"),
                            .output_config = StreamConfig{2, 48000, SampleFormat::F32}});
  host.set_default_output(speakers);
  // A missing setting counts as on. Of the values tried only "true" turns system audio on, and
  // "no" is as good as "false".
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"true", true}, {"false", false}, {"no", false}};
  for (const auto& [value, opened] : cases) {
    SCOPED_TRACE(value.value_or("<missing>"));
    if (value) {
      set("record_system_audio", *value);
    } else {
      ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = 'record_system_audio'"));
    }
    ASSERT_TRUE(start_recording(app));
    wait_playing();
    EXPECT_EQ(speakers->stream_open(), opened);
    EXPECT_TRUE(mic->stream_open());
    ASSERT_TRUE(stop());
  }
}

TEST_F(RecordingCommands, OverlayIsShownOnlyWhenWantedAndHidden) {
  set("show_recorder_on_start", "false");
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop());
  EXPECT_TRUE(app->window_calls().empty());

  set("show_recorder_on_start", "true");
  // An overlay that is already visible is neither shown nor focused again.
  app->set_window_visible("overlay", true);
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop());
  EXPECT_TRUE(app->window_calls().empty());

  // Without an overlay window the start still succeeds and makes no window call.
  app->remove_window("overlay");
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop());
  EXPECT_TRUE(app->window_calls().empty());
}

// File names carry the time to the second, so recordings made this quickly would share a name if
// the start did not pick another.
TEST_F(RecordingCommands, TwoRecordingsInOneSecondGetTheirOwnFiles) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(start_recording(app));
    wait_playing();
    ASSERT_TRUE(stop());
  }
  auto names = app->db().query("SELECT audio_file_path FROM sessions ORDER BY id")->collect([](db::Row& r) {
    return r.text(0);
  });
  ASSERT_EQ(names->size(), 3u);
  std::set<std::string> unique(names->begin(), names->end());
  EXPECT_EQ(unique.size(), 3u);
  for (const auto& n : *names) EXPECT_TRUE(std::filesystem::exists(app->dir() / "data" / "recordings" / n)) << n;
}

// Stops or cancels a running recording while a start keeps trying to begin the next one,
// so that the start gets in as soon as it can.
TEST_F(RecordingCommands, OverlappingStartsKeepEveryRecordingWithItsOwnRow) {
  set("show_recorder_on_start", "false");
  // No post-recording task reads the database while the test does between commands.
  set("auto_transcribe", "false");
  for (const bool cancelling : {true, false}) {
    for (int pair = 0; pair < 200; ++pair) {
      // The starter of the last round may have got in, and its recording is then the one to end
      // now.
      if (!get_recording_status(*app)->is_recording) {
        ASSERT_TRUE(start_recording(app));
      }
      std::atomic<bool> ended{false};
      std::thread starter([&] {
        // Starts are refused while the old recording holds the recorder, so this spins until one
        // gets in or the command has returned. A try already under way when `ended` is set may
        // still succeed, so either outcome is possible after the join.
        while (!ended && !start_recording(app)) {
        }
      });
      const auto r = cancelling ? cancel() : stop();
      ended = true;
      // After the join no start can change the state under the checks below.
      starter.join();
      ASSERT_TRUE(r) << r.error();

      // A running recording, the latest started, has the one `recording` row, the newest row,
      // naming its file; every file has a row.
      const bool running = get_recording_status(*app)->is_recording;
      ASSERT_EQ(text("SELECT COUNT(*) || '' FROM sessions WHERE status = 'recording'"), running ? "1" : "0")
          << (cancelling ? "cancel" : "stop") << " pair " << pair;
      if (running) {
        ASSERT_EQ(text("SELECT status FROM sessions ORDER BY id DESC LIMIT 1"), "recording")
            << (cancelling ? "cancel" : "stop") << " pair " << pair;
        const auto name = text("SELECT audio_file_path FROM sessions WHERE status = 'recording'");
        // The recording thread makes the file after the start has returned, so it gets up to 500 x
        // 2 ms = 1 s to appear.
        for (int i = 0; i < 500 && !files().contains(name); ++i) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(files().contains(name)) << name;
      }
      for (const auto& f : files()) {
        // A count of 0 is a file left behind without its session; 2 is a name given out twice.
        ASSERT_EQ(text("SELECT COUNT(*) || '' FROM sessions WHERE audio_file_path = '" + f + "'"), "1")
            << f << ", " << (cancelling ? "cancel" : "stop") << " pair " << pair;
      }
    }
    if (get_recording_status(*app)->is_recording) {
      ASSERT_TRUE(stop());
    }
    EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions WHERE status = 'recording'"), "0");
  }
  // Every stopped recording's row carries its file's length.
  auto rows = app->db().query("SELECT audio_file_path, duration_seconds FROM sessions")->collect([](db::Row& r) {
    return std::pair{r.text(0), r.real(1)};
  });
  ASSERT_TRUE(rows);
  for (const auto& [name, seconds] : *rows) {
    SF_INFO info{};
    SNDFILE* f = sf_open((recordings() / name).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << name;
    sf_close(f);
    EXPECT_DOUBLE_EQ(seconds, static_cast<double>(info.frames) / 16000.0) << name;
  }
}

TEST_F(RecordingCommands, ACancelDuringASlowStartLeavesNoFileBehind) {
  // The microphone's start blocks until `release_start` is set, so the recording thread cannot
  // react to the cancel and has made no file yet.
  use_slow_microphone();
  ASSERT_TRUE(start_recording(app));
  auto r = cancel();
  ASSERT_TRUE(r) << r.error();
  // Shows that the cancel gave up waiting while the thread was still held; it removes the row
  // without the thread's help.
  EXPECT_EQ(log.count("WARN parlowen_lib::audio::recorder: Timeout waiting for recording to stop"), 1u);
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), "0");

  release_start.set_value();  // the thread now creates its file and sees the stop
  // Listing the folder earlier could catch the file between its creation and its removal.
  wait_idle();
  EXPECT_EQ(files(), std::set<std::string>{});
}

TEST_F(RecordingCommands, ANameIsFreeOnlyWhenNoSessionHasIt) {
  // Sessions whose recordings failed before they made their files, named for the seconds around now.
  std::set<std::string> taken;
  const auto now = std::chrono::system_clock::now();
  // Thirteen names, from 2 s ago to 10 s ahead, so the start below meets a taken name even if the
  // inserts take a few seconds.
  for (int s = -2; s <= 10; ++s) {
    const auto name = file_name(now + std::chrono::seconds(s));
    taken.insert(name);
    // No file exists for these rows, so a look at the folder alone would find the names free.
    ASSERT_TRUE(app->db().execute(
        "INSERT INTO sessions (title, audio_file_path, status, created_at) VALUES ('failed', ?1, 'error', 'x')", name));
  }
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop());
  const auto name = text("SELECT audio_file_path FROM sessions WHERE title != 'failed'");
  EXPECT_FALSE(taken.contains(name)) << name;
}

// The recording thread fails on its own: the session is finished as a stop would finish it.
TEST_F(RecordingCommands, ARecordingThatFailsOnItsOwnIsFinished) {
  struct Case {
    std::string name;
    bool disk_full;  // else the microphone does not start, so there is no file
    std::string status;
  };
  const std::vector<Case> cases = {{"disk full", true, "completed"}, {"no file", false, "error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run in one test, so each gets a new app by hand, which also makes a new working
    // microphone the default input.
    TearDown();
    SetUp();
    std::shared_ptr<audio::fake_backend::FakeDevice> broken;
    if (!c.disk_full) {
      broken = host.add({.name = "Broken",
                         .input_config = StreamConfig{1, 16000, SampleFormat::F32},
                         .play_error = "device unplugged"});
      host.set_default_input(broken);
      // The start is slow to show the overlay, so that the recording has failed before the
      // start sets its tray text: the text that ends it still comes last.
      app->on_show_window([this] {
        (void)app->wait_for_events(
            [](const auto& events) {
              return std::any_of(events.begin(), events.end(),
                                 [](const auto& e) { return e.name == "session-changed"; });
            },
            2s);
      });
    }
    // Files may grow to 2 MB: a recording of more than 32 s fills the disk.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the recorder can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    if (c.disk_full) {
      rlimit small = old;
      // 2 MB at 4 bytes a frame (two 16-bit channels) is 524288 frames, about 32.8 s. The 40 s
      // delivered below are 640000 frames, or 2.56 MB. The soft limit alone is lowered, so it can
      // be raised again afterwards.
      small.rlim_cur = 2 << 20;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    auto started = start_recording(app);
    // Even the microphone that cannot play lets the start succeed: its error comes up later, on
    // the recording thread.
    ASSERT_TRUE(started) << started.error();
    const auto id = *started->session_id;
    if (c.disk_full) {
      wait_playing();
      mic->deliver_f32(std::vector<float>(16000 * 40, 0.25f));
    }
    // The idle status follows `session-changed`, so once it is here the session has been finished
    // as well.
    ASSERT_TRUE(app->wait_for_events([](const auto& events) {
      for (const auto& e : events)
        if (e.name == "recording-status" && !e.payload["is_recording"]) return true;
      return false;
    }));
    // The limit and the handler hold for the whole process, so they are put back as soon as the
    // recording has ended.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(text("SELECT status FROM sessions"), c.status);
    const auto names = app->events();
    std::vector<std::string> order;
    // Running statuses are left out, since their number depends on timing; what remains must be
    // one `session-changed` and then one idle status.
    for (const auto& e : names)
      if (e.name == "session-changed" || (e.name == "recording-status" && !e.payload["is_recording"]))
        order.push_back(e.name);
    EXPECT_EQ(order, (std::vector<std::string>{"session-changed", "recording-status"}));
    EXPECT_EQ(app->events("session-changed").at(0).payload, id);
    EXPECT_EQ(app->tray_texts(), (std::vector<std::string>{"Stop Recording", "Start Recording"}));
    EXPECT_EQ(stop().error(), "Not recording");
    const auto file = recordings() / text("SELECT audio_file_path FROM sessions");
    if (c.disk_full) {
      // Every frame that reached the disk is kept and counted.
      SF_INFO info{};
      SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
      ASSERT_NE(f, nullptr);
      sf_close(f);
      EXPECT_GT(info.frames, 16000 * 30);
      auto seconds =
          app->db().query("SELECT duration_seconds FROM sessions")->one([](db::Row& r) { return r.real(0); });
      ASSERT_TRUE(seconds);
      EXPECT_DOUBLE_EQ(*seconds, static_cast<double>(info.frames) / 16000.0);
      EXPECT_EQ(lines_starting("ERROR parlowen_lib::audio::recorder: Recording error: WAV write error: "), 1u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

// A recording that fills its file to the format's limit ends as a stopped one does: its
// session completed with what the file holds, the tray and the windows told, and the
// post-recording task started.
TEST_F(RecordingCommands, ARecordingAtTheFormatsLimitEndsAsACompletedSession) {
  const FrameLimit limit(8000);
  set("record_system_audio", "false");
  auto started = start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
  wait_playing();
  // 12000 frames are 0.75 s, but the file may hold 8000, so the session ends at 8000 / 16000 = 0.5
  // s.
  mic->deliver_f32(std::vector<float>(12000, 0.25f));
  // With no model selected, the post-recording task ends at once with its error.
  ASSERT_TRUE(app->wait_for_events([](const auto& events) {
    for (const auto& e : events)
      if (e.name == "transcription-error") return true;
    return false;
  }));
  // These checks do not wait again, so the row, the `session-changed` and the tray text must all
  // come before the task's error.
  EXPECT_EQ(text("SELECT status || ' ' || duration_seconds FROM sessions"), "completed 0.5");
  EXPECT_EQ(app->events("session-changed").at(0).payload, id);
  EXPECT_EQ(app->events("transcription-error").at(0).payload["session_id"], id);
  EXPECT_EQ(app->tray_texts(), (std::vector<std::string>{"Stop Recording", "Start Recording"}));
  wait_idle();
  // The idle status comes from the ticker, which runs apart from the post-recording task, so it
  // needs a wait of its own.
  ASSERT_TRUE(app->wait_for_events([](const auto& events) {
    return !events.empty() && std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.name == "recording-status" && !e.payload["is_recording"];
    });
  }));
  EXPECT_EQ(stop().error(), "Not recording");
}

// With no transcription model selected, a post-recording task ends at once with its
// transcription-error, which names the session it ran for.
TEST_F(RecordingCommands, AStopStartsThePostRecordingTaskWhenAutoTranscribeIsOn) {
  // A missing setting counts as on, and the value is compared with its case: "TRUE" starts
  // nothing.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"true", true}, {"false", false}, {"TRUE", false}};
  for (const auto& [value, starts] : cases) {
    SCOPED_TRACE(value.value_or("<missing>"));
    if (value) {
      set("auto_transcribe", *value);
    } else {
      ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = 'auto_transcribe'"));
    }
    auto started = start_recording(app);
    ASSERT_TRUE(started) << started.error();
    const auto id = *started->session_id;
    ASSERT_TRUE(stop());
    // The task holds the app until it ends; so do the stop and the ticker.
    for (int i = 0; i < 1000 && app.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(app.use_count(), 1);
    std::size_t errors = 0;
    for (const auto& e : app->events("transcription-error"))
      if (e.payload["session_id"] == id) ++errors;
    EXPECT_EQ(errors, starts ? 1u : 0u);
    EXPECT_EQ(log.count("INFO parlowen_lib::commands::recording: Auto-transcribing session " + std::to_string(id)),
              starts ? 1u : 0u);
  }
  // Two stops, two tasks of their own.
  EXPECT_EQ(app->events("transcription-error").size(), 2u);
}

TEST_F(RecordingCommands, AnUnreadableAutoTranscribeFailsTheStopAfterTheRowIsFinished) {
  // A blob in place of text makes reading the setting fail, whatever its bytes.
  ASSERT_TRUE(app->db().execute("UPDATE settings SET value = x'74727565' WHERE key = 'auto_transcribe'"));
  auto started = start_recording(app);
  ASSERT_TRUE(started) << started.error();
  auto r = stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Database error: Invalid column type Blob")) << r.error();
  // The setting is read after the row is completed, so its failure reaches the caller without
  // costing the session.
  EXPECT_EQ(text("SELECT status FROM sessions"), "completed");
  ASSERT_EQ(app->events("session-changed").size(), 1u);
  for (int i = 0; i < 1000 && app.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines_starting("INFO parlowen_lib::commands::recording: Auto-transcribing"), 0u);
  // The recording itself has ended, and the tray says so.
  EXPECT_EQ(app->tray_texts(), (std::vector<std::string>{"Stop Recording", "Start Recording"}));
}

TEST_F(RecordingCommands, SessionsThatACrashLeftRecordingAreFinishedAtStartUp) {
  // A recording killed after 0.5 s: the header still says 0 bytes of data.
  const auto write_killed = [](const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    const char header[44] = {'R',  'I', 'F', 'F', 0,
                             0,    0,   0,   'W', 'A',
                             'V',  'E', 'f', 'm', 't',
                             ' ',  16,  0,   0,   0,
                             1,    0,   2,   0,   static_cast<char>(0x80),
                             0x3e, 0,   0,   0,   static_cast<char>(0xfa),
                             0,    0,   4,   0,   16,
                             0,    'd', 'a', 't', 'a',
                             0,    0,   0,   0};
    out.write(header, 44);
    // 8000 frames of 4 bytes are 32000 bytes, which is 0.5 s. With a data length of 0 in the
    // header, the duration has to come from the bytes that follow it.
    const std::vector<char> frames(8000 * 4, 1);
    out.write(frames.data(), static_cast<std::streamsize>(frames.size()));
  };
  std::filesystem::create_directories(recordings());
  write_killed(recordings() / "killed.wav");
  struct Row {
    std::string file;  // "" for NULL
    std::string status;
    std::string after;
  };
  // The rows get ids 1 to 4 in this order, and the log lines below name those ids. The last row
  // shares the file of the first but is already completed, so it must keep its 2.0 s and not take
  // the 0.5 s found in the file.
  const std::vector<Row> rows = {
      {"killed.wav", "recording", "completed 0.5"},
      {"missing.wav", "recording", "error NULL"},
      {"", "recording", "error NULL"},
      {"killed.wav", "completed", "completed 2.0"},
  };
  for (const auto& r : rows) {
    // NULLIF stores the empty name as NULL, and the CASE without an ELSE gives the sessions still
    // recording a NULL duration.
    ASSERT_TRUE(
        app->db().execute("INSERT INTO sessions (title, audio_file_path, status, duration_seconds, created_at)"
                          " VALUES ('t', NULLIF(?1, ''), ?2, CASE ?2 WHEN 'completed' THEN 2.0 END, 'x')",
                          r.file, r.status));
  }
  // The second run finds no row at `recording` and must change and log nothing, which the single
  // log lines below prove.
  for (int run = 0; run < 2; ++run) {
    auto conn = startup::prepare_database(app->dir() / "data");
    ASSERT_TRUE(conn) << conn.error();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Joining a NULL with `||` makes the whole string NULL, so the missing duration is spelled out
    // first.
    EXPECT_EQ(text("SELECT status || ' ' || COALESCE(duration_seconds, 'NULL') FROM sessions WHERE id = " +
                   std::to_string(i + 1)),
              rows[i].after)
        << i;
  }
  EXPECT_EQ(log.count("INFO parlowen_lib::startup: Interrupted session 1 completed with 0.5 s of audio"), 1u);
  EXPECT_EQ(log.count("INFO parlowen_lib::startup: Interrupted session 2 has no audio file; marked as error"), 1u);
  EXPECT_EQ(log.count("INFO parlowen_lib::startup: Interrupted session 3 has no audio file; marked as error"), 1u);
  EXPECT_EQ(lines_starting("INFO parlowen_lib::startup: "), 3u);
  EXPECT_TRUE(std::filesystem::exists(recordings() / "killed.wav"));
}

// A note cancels only the session still `recording` that names its file: beside any other
// row's file, or no row's, the note goes with a WARN line and the file stays.
TEST_F(RecordingCommands, ACancelNoteRemovesOnlyTheRecordingInProgressItNames) {
  struct Case {
    const char* file;
    const char* status;  // of its row; nullptr: no row names the file
    bool file_exists;
    bool kept;  // the file and its row stay
    const char* line;
  };
  // The first entry must stay first among those with a row: its log line counts on session id 1.
  const std::vector<Case> cases = {
      {"cancelled.wav", "recording", true, false,
       "INFO parlowen_lib::startup: Interrupted session 1 was cancelled; removed"},
      {"stopped.wav", "completed", true, true,
       "WARN parlowen_lib::startup: The cancel note \"stopped.wav.cancelled\" names no recording in progress; removed "
       "it and kept \"stopped.wav\""},
      {"failed.wav", "error", true, true,
       "WARN parlowen_lib::startup: The cancel note \"failed.wav.cancelled\" names no recording in progress; removed "
       "it and kept \"failed.wav\""},
      {"orphan.wav", nullptr, true, true,
       "WARN parlowen_lib::startup: The cancel note \"orphan.wav.cancelled\" names no recording in progress; removed "
       "it and kept \"orphan.wav\""},
      {"gone.wav", nullptr, false, false,
       "WARN parlowen_lib::startup: The cancel note \"gone.wav.cancelled\" names no file; removed it"},
  };
  std::filesystem::create_directories(recordings());
  for (const auto& c : cases) {
    if (c.file_exists) std::ofstream(recordings() / c.file) << "audio";
    // The note is an empty file whose name is the recording's name with `.cancelled` added.
    std::ofstream(recordings() / (std::string(c.file) + ".cancelled"));
    if (c.status) {
      ASSERT_TRUE(app->db().execute(
          "INSERT INTO sessions (title, audio_file_path, status, duration_seconds, created_at) VALUES ('t', ?1, ?2, "
          "1.0, 'x')",
          std::string(c.file), std::string(c.status)));
    }
  }
  auto conn = startup::prepare_database(app->dir() / "data");
  ASSERT_TRUE(conn) << conn.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(std::filesystem::exists(recordings() / c.file), c.kept);
    // The note goes in every case, whether or not it was obeyed, so it cannot act at a later
    // start.
    EXPECT_FALSE(std::filesystem::exists(recordings() / (std::string(c.file) + ".cancelled")));
    if (c.status) {
      // MAX answers one row even when nothing matches, with a NULL that becomes `none`; a plain
      // SELECT would answer no row at all.
      EXPECT_EQ(text("SELECT COALESCE(MAX(status), 'none') FROM sessions WHERE audio_file_path = '" +
                     std::string(c.file) + "'"),
                c.kept ? c.status : "none");
    }
    EXPECT_EQ(log.count(c.line), 1u) << ::testing::PrintToString(log.lines());
  }
  EXPECT_EQ(conn->query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); }).value_or("?"), "ok");
}

// The names of the cancel notes created in a folder while it watches.
class NoteWatch {
 public:
  // Non-blocking, so that `created` can read until the queue is empty and then return instead of
  // waiting for the next event.
  explicit NoteWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The folder must exist already. Events are queued from here on, so files made earlier are not
    // seen.
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~NoteWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  // Takes the events off the queue, so a second call answers just the notes made since the first.
  std::vector<std::string> created() {
    std::vector<std::string> notes;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        // `len` is 0 when an event has no name. Otherwise the name is padded with NULs and the
        // string ends at the first.
        const std::string name = e->len ? e->name : "";
        if (name.ends_with(".cancelled")) notes.push_back(name);
        // Records vary in size: `len` counts the name with its padding, and the next record starts
        // right after.
        at += sizeof(inotify_event) + e->len;
      }
    }
    return notes;
  }

 private:
  // Negative when inotify could not be opened; otherwise owned here and closed by the destructor.
  int fd_;
};

// A cancel sent just after a stop, while the recording thread is still ending: the stop
// decides. The cancel writes no note at all (a crash while one lay beside the stopped
// recording would delete it at the next start); the session is completed with its file.
TEST_F(RecordingCommands, ACancelThatLosesToAStopWritesNoNote) {
  set("record_system_audio", "false");
  set("auto_transcribe", "false");
  std::filesystem::create_directories(recordings());
  // Turns true once the recorder has taken the stop, which can be well before the stop command
  // returns.
  const auto stop_taken = [&] { return !(*app->state().recorder.lock())->accepts_stop(); };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const auto id = std::to_string(record_half_second());
    NoteWatch watch(recordings());
    ASSERT_TRUE(watch.ready());
    // The stop runs on another thread so the cancel can be sent while it is still waiting. If the
    // stop has finished by then, the cancel gets the same answer, so the result does not depend on
    // timing.
    auto stopping = std::async(std::launch::async, [&] { return stop(); });
    while (!stop_taken()) std::this_thread::yield();
    EXPECT_EQ(cancel().error(), "Not recording");
    auto stopped = stopping.get();
    ASSERT_TRUE(stopped) << stopped.error();
    // The watch also catches a note that was written and then deleted, which a look at the folder
    // afterwards would miss.
    EXPECT_EQ(watch.created(), std::vector<std::string>{});
    EXPECT_EQ(text("SELECT status FROM sessions WHERE id = " + id), "completed");
    EXPECT_TRUE(files().contains(text("SELECT audio_file_path FROM sessions WHERE id = " + id)));
  }
}

// A stop or a cancel whose row cannot be looked for says so, in its answer and the log; the
// recording has ended all the same, and the next start finishes its row: a stopped one
// completed with its file, a cancelled one removed by its note, which stays for that.
TEST_F(RecordingCommands, ARowLookupThatFailsIsAnsweredAndTheNextStartFinishesTheRow) {
  set("record_system_audio", "false");
  set("auto_transcribe", "false");
  for (const bool cancelling : {false, true}) {
    SCOPED_TRACE(cancelling ? "cancel" : "stop");
    // The view made below stays on the old app's connection, and the file of the stop round in its
    // folder, so the cancel round starts with a new app.
    if (cancelling) {
      FakeApp::release(app);
      app = FakeApp::create();
      ASSERT_TRUE(app);
    }
    const auto id = record_half_second();
    const auto file = text("SELECT audio_file_path FROM sessions WHERE id = " + std::to_string(id));
    // On this connection only, `sessions` is a view whose id is no integer.
    ASSERT_TRUE(app->db().execute("CREATE TEMP VIEW sessions AS SELECT 'x' AS id, 'recording' AS status"));
    const auto ended = cancelling ? cancel() : stop();
    ASSERT_FALSE(ended);
    const std::string failure = "Invalid column type Text at index: 0, name: id (wanted Integer)";
    EXPECT_EQ(ended.error(), "The recording has ended, but its session could not be found (" + failure + ")");
    EXPECT_EQ(log.count(std::string("ERROR parlowen_lib::commands::recording: Failed to find the session of the ") +
                        (cancelling ? "cancelled" : "stopped") + " recording: " + failure),
              1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(get_recording_status(*app)->is_recording);
    EXPECT_EQ(files().contains(file + ".cancelled"), cancelling);

    // This opens a connection of its own, where the temporary view does not exist, so start-up
    // sees the real table.
    auto next = startup::prepare_database(app->dir() / "data");
    ASSERT_TRUE(next) << next.error();
    auto row = next->query("SELECT status FROM sessions WHERE id = ?1", id)->one([](db::Row& r) { return r.text(0); });
    if (cancelling) {
      EXPECT_FALSE(row);
      EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
    } else {
      EXPECT_EQ(row.value_or("none"), "completed");
      EXPECT_TRUE(files().contains(file));
    }
  }
}

TEST(RecordingNames, TitleAndFileNameForms) {
  // Titles and file names use local time, so the zone is fixed for the expected texts.
  setenv("TZ", "UTC0", 1);
  tzset();
  using namespace std::chrono;
  const auto morning = sys_days{2025y / 3 / 14} + 9h + 26min + 53s;
  const auto evening = sys_days{2025y / 3 / 4} + 21h + 5min;
  // Of these, the exact "12h" alone gives the 12-hour form, where 21:05 becomes 09:05 PM; "12H",
  // an empty value and none at all give the 24-hour one, as "24h" does.
  const std::vector<std::tuple<sys_seconds, std::optional<std::string>, std::string>> cases = {
      {morning, "12h", "Recording Mar 14, 2025 09:26 AM"}, {evening, "12h", "Recording Mar 04, 2025 09:05 PM"},
      {morning, "24h", "Recording 14 Mar 2025 09:26"},     {evening, "12H", "Recording 04 Mar 2025 21:05"},
      {morning, "", "Recording 14 Mar 2025 09:26"},        {morning, std::nullopt, "Recording 14 Mar 2025 09:26"},
  };
  for (const auto& [t, format, title] : cases) EXPECT_EQ(session_title(t, format), title) << format.value_or("<none>");
  // The file name keeps the seconds that the title drops and writes the time with dashes in place
  // of colons.
  EXPECT_EQ(file_name(morning), "recording_2025-03-14T09-26-53.wav");
}

TEST_F(RecordingCommands, AtExitARunningOrPausedRecordingIsCompletedAsAStopCompletesIt) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    set("record_system_audio", "false");
    // The app is shared by both rounds, and the query below has no filter, so the row of the first
    // round must go.
    ASSERT_TRUE(app->db().execute("DELETE FROM sessions"));
    const auto id = record_half_second();
    if (paused) {
      ASSERT_TRUE(pause_recording(*app));
    }
    const auto changed_before = app->events("session-changed").size();

    // The exit must have finished the recording when it returns: the checks below do not wait.
    lifecycle::on_exit(app);

    EXPECT_EQ(text("SELECT status || ' ' || duration_seconds FROM sessions"), "completed 0.5");
    EXPECT_FALSE(get_recording_status(*app)->is_recording);
    auto changed = app->events("session-changed");
    ASSERT_EQ(changed.size(), changed_before + 1);
    EXPECT_EQ(changed.back().payload, id);
    EXPECT_EQ(app->tray_texts().back(), "Start Recording");
  }
}

TEST_F(RecordingCommands, AtExitNoPostRecordingTaskStarts) {
  set("record_system_audio", "false");
  set("auto_transcribe", "true");
  const auto at_exit = record_half_second();
  lifecycle::on_exit(app);
  // A stop afterwards starts its task, which fails for want of a model; one started at
  // the exit would have been queued first.
  const auto stopped = record_half_second();
  ASSERT_TRUE(stop());
  const auto failed =
      "WARN parlowen_lib::commands::recording: Auto-transcription failed for session " + std::to_string(stopped);
  // The second session's failure is the sign that the queue has moved past the place of a task
  // from the exit; without this wait, the zero below could be read too early.
  ASSERT_TRUE(eventually([&] { return lines_starting(failed) == 1; })) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(
      lines_starting("INFO parlowen_lib::commands::recording: Auto-transcribing session " + std::to_string(at_exit)),
      0u);
  EXPECT_EQ(app->events("transcription-error").size(), 1u);
}

TEST_F(RecordingCommands, AtExitAnIdleRecorderIsLeftAlone) {
  lifecycle::on_exit(app);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(app->tray_texts().empty());
}

}  // namespace
}  // namespace parlowen::test

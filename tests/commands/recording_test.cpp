// The recording commands against the scripted audio layer and the recording fake of the shell.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "../audio/fake_host_fixture.h"
#include "audio/fake_backend.h"
#include "commands/recording.h"
#include "db/settings.h"
#include "state.h"
#include "support/fake_app.h"

namespace parlowen::test {
namespace {

using audio::backend::SampleFormat;
using audio::backend::StreamConfig;
using namespace commands::recording;
using namespace std::chrono_literals;

class RecordingCommands : public FakeHostTest {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
    mic = host.add({.name = "Fake Mic", .input_config = StreamConfig{1, 16000, SampleFormat::F32}});
    host.set_default_input(mic);
  }

  void set(const std::string& key, const std::string& value) { ASSERT_TRUE(db::settings::set(app->db(), key, value)); }

  std::string text(const std::string& sql) {
    auto v = app->db().query(sql)->one([](db::Row& r) { return r.opt_text(0).value_or("NULL"); });
    return v ? *v : v.error().display();
  }

  void wait_playing() {
    for (int i = 0; i < 200 && !mic->playing(); ++i) std::this_thread::sleep_for(5ms);
  }

  void TearDown() override { FakeApp::release(app); }

  std::shared_ptr<FakeApp> app;
  std::shared_ptr<audio::fake_backend::FakeDevice> mic;
};

TEST_F(RecordingCommands, StartStopMakesACompletedSessionAndItsFile) {
  set("record_system_audio", "false");
  auto started = start_recording(app);
  ASSERT_TRUE(started) << started.error();
  const auto id = *started->session_id;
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
  EXPECT_EQ(status->session_id, std::nullopt);

  auto stopped = stop_recording(app);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->is_recording);
  EXPECT_DOUBLE_EQ(stopped->duration_seconds, 0.5);
  EXPECT_EQ(stopped->session_id, std::nullopt);
  EXPECT_EQ(text("SELECT status || ' ' || duration_seconds || ' ' || (updated_at IS NOT NULL) FROM sessions"),
            "completed 0.5 1");

  SF_INFO info{};
  const auto path = app->dir() / "data" / "recordings" / file;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.frames, 8000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 16000);

  // The ticker ends with exactly one idle status; the tray went to "Stop" and back.
  ASSERT_TRUE(app->wait_for_events([](const auto& events) {
    for (const auto& e : events)
      if (e.name == "recording-status" && !e.payload["is_recording"]) return true;
    return false;
  }));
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
  EXPECT_EQ(stop_recording(app).error(), "Not recording");
  EXPECT_EQ(cancel_recording(app).error(), "Not recording");
  EXPECT_EQ(pause_recording(*app).error(), "Not recording");
  EXPECT_EQ(resume_recording(*app).error(), "Not paused");
  EXPECT_TRUE(app->tray_texts().empty());

  ASSERT_TRUE(start_recording(app));
  EXPECT_EQ(resume_recording(*app).error(), "Not paused");
  ASSERT_TRUE(pause_recording(*app));
  EXPECT_EQ(pause_recording(*app).error(), "Not recording");
  EXPECT_TRUE(get_recording_status(*app)->is_paused);
  EXPECT_EQ(start_recording(app).error(), "Already recording");
  ASSERT_TRUE(resume_recording(*app));
  ASSERT_TRUE(stop_recording(app));
}

TEST_F(RecordingCommands, CancelDeletesTheFileAndTheRow) {
  ASSERT_TRUE(start_recording(app));
  wait_playing();
  mic->deliver_f32(std::vector<float>(1600, 0.5f));
  std::this_thread::sleep_for(250ms);
  const auto file = app->dir() / "data" / "recordings" / text("SELECT audio_file_path FROM sessions");
  EXPECT_TRUE(std::filesystem::exists(file));
  auto r = cancel_recording(app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, RecordingStatus{});
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), "0");
  EXPECT_TRUE(app->events("session-changed").empty());
  EXPECT_EQ(app->tray_texts().back(), "Start Recording");
}

TEST_F(RecordingCommands, AFailedStartLeavesNoSessionBehind) {
  host.set_default_input(nullptr);
  EXPECT_EQ(start_recording(app).error(), "No default input device found");
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM sessions"), "0");
  EXPECT_TRUE(app->tray_texts().empty());
  EXPECT_TRUE(app->window_calls().empty());
}

TEST_F(RecordingCommands, StopWithTheRowGoneStillStops) {
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(app->db().execute("DELETE FROM sessions"));
  auto r = stop_recording(app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(app->events("session-changed").empty());
  EXPECT_EQ(app->tray_texts().back(), "Start Recording");
}

TEST_F(RecordingCommands, StopAndCancelActOnTheNewestRecordingRow) {
  ASSERT_TRUE(app->db().execute("INSERT INTO sessions (title, status, created_at) VALUES ('old', 'recording', 'x')"));
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop_recording(app));
  EXPECT_EQ(text("SELECT group_concat(title || ':' || status, ',') FROM (SELECT * FROM sessions ORDER BY id)"),
            "old:recording," + text("SELECT title FROM sessions WHERE id = 2") + ":completed");
}

TEST_F(RecordingCommands, OverlayIsShownOnlyWhenWantedAndHidden) {
  set("show_recorder_on_start", "false");
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop_recording(app));
  EXPECT_TRUE(app->window_calls().empty());

  set("show_recorder_on_start", "true");
  app->set_window_visible("overlay", true);
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop_recording(app));
  EXPECT_TRUE(app->window_calls().empty());

  app->remove_window("overlay");
  ASSERT_TRUE(start_recording(app));
  ASSERT_TRUE(stop_recording(app));
  EXPECT_TRUE(app->window_calls().empty());
}

TEST_F(RecordingCommands, TwoRecordingsInOneSecondGetTheirOwnFiles) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(start_recording(app));
    wait_playing();
    ASSERT_TRUE(stop_recording(app));
  }
  auto names = app->db().query("SELECT audio_file_path FROM sessions ORDER BY id")->collect([](db::Row& r) {
    return r.text(0);
  });
  ASSERT_EQ(names->size(), 3u);
  std::set<std::string> unique(names->begin(), names->end());
  EXPECT_EQ(unique.size(), 3u);
  for (const auto& n : *names) EXPECT_TRUE(std::filesystem::exists(app->dir() / "data" / "recordings" / n)) << n;
}

TEST(RecordingNames, TitleAndFileNameForms) {
  setenv("TZ", "UTC0", 1);
  tzset();
  using namespace std::chrono;
  const auto morning = sys_days{2025y / 3 / 14} + 9h + 26min + 53s;
  const auto evening = sys_days{2025y / 3 / 4} + 21h + 5min;
  const std::vector<std::tuple<sys_seconds, std::optional<std::string>, std::string>> cases = {
      {morning, "12h", "Recording Mar 14, 2025 09:26 AM"},
      {evening, "12h", "Recording Mar 04, 2025 09:05 PM"},
      {morning, "24h", "Recording 14 Mar 2025 09:26"},
      {evening, "12H", "Recording 04 Mar 2025 21:05"},
      {morning, "", "Recording 14 Mar 2025 09:26"},
      {morning, std::nullopt, "Recording 14 Mar 2025 09:26"},
  };
  for (const auto& [t, format, title] : cases) EXPECT_EQ(session_title(t, format), title) << format.value_or("<none>");
  EXPECT_EQ(file_name(morning), "recording_2025-03-14T09-26-53.wav");
}

}  // namespace
}  // namespace parlowen::test

// The core's part of the program's exit: a running recording is finished, the engine child
// stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../audio/fake_host_fixture.h"
#include "audio/fake_backend.h"
#include "commands/recording.h"
#include "db/settings.h"
#include "lifecycle.h"
#include "state.h"
#include "support/checks.h"
#include "support/fake_app.h"

namespace parlowen::test {
namespace {

using audio::backend::SampleFormat;
using audio::backend::StreamConfig;
using namespace commands::recording;

// Each test gets a fresh app and one mono 16 kHz microphone as the default input. Tests call
// lifecycle::on_exit themselves and then inspect the row, events, tray and log, so the app must
// still be alive afterwards; TearDown releases it.
class Exit : public FakeHostTest {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
    mic = host.add({.name = "Fake Mic", .input_config = StreamConfig{1, 16000, SampleFormat::F32}});
    host.set_default_input(mic);
    // With system audio off, the microphone alone feeds the recording.
    ASSERT_TRUE(db::settings::set(app->db(), "record_system_audio", "false"));
  }
  void TearDown() override { FakeApp::release(app); }

  std::string row() {
    // In SQL, joining text with NULL yields NULL, so IFNULL keeps the status readable when no
    // duration is stored. The query has no WHERE clause and takes one row, so it suits a test with
    // a single session.
    auto v = app->db().query("SELECT status || ' ' || IFNULL(duration_seconds, 'none') FROM sessions")->one(
        [](db::Row& r) { return r.text(0); });
    return v ? *v : v.error().display();
  }

  // Starts a recording and hands it half a second of sound.
  std::int64_t record() {
    auto started = start_recording(app);
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(eventually([&] { return mic->playing(); }));
    // 8000 mono samples at 16000 Hz make 0.5 s, the duration expected in the finished row.
    mic->deliver_f32(std::vector<float>(8000, 0.5f));
    EXPECT_TRUE(app->wait_for_events([](const auto& events) {
      for (const auto& e : events)
        if (e.name == "recording-status" && e.payload["duration_seconds"].template get<double>() >= 0.5) return true;
      return false;
    }));
    // EXPECT failures do not end the function, so a failed start still reaches this line and gives
    // 0 instead of reading an absent result.
    return started ? *started->session_id : 0;
  }

  std::shared_ptr<FakeApp> app;
  std::shared_ptr<audio::fake_backend::FakeDevice> mic;
};

TEST_F(Exit, ARunningOrPausedRecordingIsCompletedAsAStopCompletesIt) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    // Both passes share one app; the first pass's session has to go so that row() reads the
    // current one.
    ASSERT_TRUE(app->db().execute("DELETE FROM sessions"));
    const auto id = record();
    if (paused) ASSERT_TRUE(pause_recording(*app));
    // Events pile up across passes and the start may add its own, so only the growth caused by the
    // exit is checked.
    const auto changed_before = app->events("session-changed").size();

    lifecycle::on_exit(app);

    EXPECT_EQ(row(), "completed 0.5");
    EXPECT_FALSE(get_recording_status(*app)->is_recording);
    auto changed = app->events("session-changed");
    ASSERT_EQ(changed.size(), changed_before + 1);
    EXPECT_EQ(changed.back().payload, id);
    EXPECT_EQ(app->tray_texts().back(), "Start Recording");
  }
}

TEST_F(Exit, NoPostRecordingTaskStarts) {
  ASSERT_TRUE(db::settings::set(app->db(), "auto_transcribe", "true"));
  const auto at_exit = record();
  lifecycle::on_exit(app);
  // A stop afterwards starts its task, which fails for want of a model; one started at
  // the exit would have been queued first.
  const auto stopped = record();
  auto pending = stop_recording(app);
  ASSERT_TRUE(app->runtime().block_on(std::move(pending)));
  const auto failed = "ERROR parlowen_lib::commands::recording: Auto-transcription failed for session " +
                      std::to_string(stopped);
  ASSERT_TRUE(eventually([&] { return lines_starting(failed) == 1; })) << ::testing::PrintToString(log.lines());
  // Checked only after the later stop's failure is logged, so an absent line does not just mean
  // the task was slow.
  EXPECT_EQ(lines_starting("INFO parlowen_lib::commands::recording: Auto-transcribing session " + std::to_string(at_exit)),
            0u);
  EXPECT_EQ(app->events("transcription-error").size(), 1u);
}

TEST_F(Exit, AnIdleRecorderIsLeftAlone) {
  lifecycle::on_exit(app);
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(app->tray_texts().empty());
}

TEST_F(Exit, TheEngineChildIsStopped) {
  // exec puts sleep in the shell's place under the same pid, so the pid checked below is the
  // process that has to end. The script ignores its arguments, so model.gguf need not exist.
  std::ofstream(app->dir() / "llama-server") << "#!/bin/sh\nexec sleep 600\n";
  ::chmod((app->dir() / "llama-server").c_str(), 0755);
  pid_t pid = 0;
  {
    // The guard lives only in this block, so the test no longer holds the server's lock when
    // on_exit stops it.
    auto server = app->state().llama_server.lock();
    ASSERT_TRUE(server);
    auto running = (**server).start(app->dir() / "model.gguf", app->dir().path(), 512);
    ASSERT_TRUE(running) << running.error();
    pid = *(**server).pid();
  }
  // Without this, a child that died by itself could pass for one that was stopped.
  ASSERT_TRUE(process_alive(pid));
  lifecycle::on_exit(app);
  EXPECT_EQ(log.count("INFO parlowen_lib::summarization::server: Stopping llama-server (pid " + std::to_string(pid) + ")"),
            1u)
      << ::testing::PrintToString(log.lines());
  // Read once, without polling: the child must be gone by the time on_exit returns.
  EXPECT_EQ(process_state(pid), 0);
}

}  // namespace
}  // namespace parlowen::test

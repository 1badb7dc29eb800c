// A recording against a real sound server: the file holds the microphone on the left and
// what the computer played on the right.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <thread>

#include "commands/recording.h"
#include "support/fake_app.h"
#include "support/pulse_fixture.h"
#include "support/tone_analysis.h"

namespace parlowen::test {
namespace {

using namespace commands::recording;
using namespace std::chrono_literals;

struct Stereo {
  std::vector<float> left, right;
  std::int64_t frames = 0;
};

Stereo read_recording(FakeApp& app) {
  auto name = app.db().query("SELECT audio_file_path FROM sessions")->one([](db::Row& r) { return r.text(0); });
  EXPECT_TRUE(name);
  SF_INFO info{};
  const auto path = app.dir() / "data" / "recordings" / *name;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  Stereo out;
  if (!f) return out;
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 16000);
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  out.left = channel(frames, 2, 0);
  out.right = channel(frames, 2, 1);
  out.frames = info.frames;
  return out;
}

double stored_duration(FakeApp& app) {
  return *app.db().query("SELECT duration_seconds FROM sessions")->one([](db::Row& r) { return r.real(0); });
}

void wait_until_done(std::initializer_list<Child*> players) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    bool any = false;
    for (auto* p : players) any = any || p->running();
    if (!any) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
}

class RecordingWithSound : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start_error(), "");
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  PulseDaemon daemon;
  void TearDown() override { FakeApp::release(app); }

  std::shared_ptr<FakeApp> app;
};

TEST_F(RecordingWithSound, MicrophoneLeftSystemAudioRight) {
  ASSERT_TRUE(start_recording(app));
  std::this_thread::sleep_for(300ms);
  auto voice = daemon.play_tone(PulseDaemon::kMicFeed, 1000, 3.0, 0.5);
  auto speakers = daemon.play_tone(PulseDaemon::kSpeakers, 440, 3.0, 0.5);
  wait_until_done({&voice, &speakers});
  auto stopped = app->runtime().block_on(stop_recording(app));
  ASSERT_TRUE(stopped) << stopped.error();

  const auto wav = read_recording(*app);
  const auto left = middle_of_sound(wav.left, 16000);
  const auto right = middle_of_sound(wav.right, 16000);
  ASSERT_GE(left.size(), 8000u);
  ASSERT_GE(right.size(), 8000u);
  EXPECT_NEAR(amplitude_at(left, 16000, 1000), 0.5, 0.1);
  EXPECT_LT(amplitude_at(left, 16000, 440), 0.02);
  EXPECT_NEAR(amplitude_at(right, 16000, 440), 0.5, 0.1);
  EXPECT_LT(amplitude_at(right, 16000, 1000), 0.02);
  EXPECT_DOUBLE_EQ(stored_duration(*app), static_cast<double>(wav.frames) / 16000.0);
  EXPECT_DOUBLE_EQ(stopped->duration_seconds, static_cast<double>(wav.frames) / 16000.0);
}

TEST_F(RecordingWithSound, WhatIsSaidWhilePausedStaysOut) {
  ASSERT_TRUE(start_recording(app));
  std::this_thread::sleep_for(300ms);
  auto before = daemon.play_tone(PulseDaemon::kMicFeed, 1000, 1.0, 0.5);
  wait_until_done({&before});
  ASSERT_TRUE(pause_recording(*app));
  std::this_thread::sleep_for(300ms);
  auto paused = daemon.play_tone(PulseDaemon::kMicFeed, 600, 1.5, 0.5);
  wait_until_done({&paused});
  ASSERT_TRUE(resume_recording(*app));
  auto after = daemon.play_tone(PulseDaemon::kMicFeed, 1000, 1.0, 0.5);
  wait_until_done({&after});
  ASSERT_TRUE(app->runtime().block_on(stop_recording(app)));

  const auto wav = read_recording(*app);
  EXPECT_LT(amplitude_at(wav.left, 16000, 600), 0.01);
  EXPECT_GT(amplitude_at(wav.left, 16000, 1000), 0.1);
  // About 1 + 1 s of tone and the gaps around them, without the 1.5 s of the pause.
  EXPECT_LT(stored_duration(*app), 3.9);
}

}  // namespace
}  // namespace parlowen::test

// A recording against a real sound server: the file holds the microphone on the left and
// what the computer played on the right.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <thread>

#include "commands/recording.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/pulse_fixture.h"
#include "support/tone_analysis.h"

namespace parlowen::test {
namespace {

using namespace commands::recording;
using namespace std::chrono_literals;

// Samples of each channel as floats, taken apart from the interleaved file. If the file cannot be
// opened the vectors stay empty and `frames` stays 0, so the checks that want sound fail.
struct Stereo {
  std::vector<float> left, right;
  std::int64_t frames = 0;
};

// Finds the file through the session row and not by listing the folder, so a wrong stored name
// fails here too. The query has no filter: it suits a test that makes a single recording.
Stereo read_recording(FakeApp& app) {
  auto name = app.db().query("SELECT audio_file_path FROM sessions")->one([](db::Row& r) { return r.text(0); });
  EXPECT_TRUE(name);
  SF_INFO info{};
  const auto path = app.dir() / "data" / "recordings" / *name;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  Stereo out;
  // The checks here are EXPECTs because ASSERT cannot be used in a function that returns a value;
  // this return keeps a null handle from the reads below.
  if (!f) return out;
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplerate, 16000);
  // A frame is one sample per channel, so 3 s of sound is 48000 frames and 96000 floats.
  // `sf_readf_float` takes its count in frames, hence no doubling there.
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
  // Gives up after 20 s without failing the test; missing sound then shows up in the caller's tone
  // checks.
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    bool any = false;
    for (auto* p : players) any = any || p->running();
    if (!any) break;
    std::this_thread::sleep_for(50ms);
  }
  // The players have exited, but their last sound may still be in the server's buffers; a stop or
  // pause right away could cut it off.
  std::this_thread::sleep_for(300ms);
}

// The windows of a 16 kHz channel (0.1 s each) that hold an `hz` tone of at least `amplitude`.
std::size_t windows_with_tone(const std::vector<float>& s, double hz, double amplitude) {
  auto a = amplitudes_per_window(s, 16000, hz, 1600);
  return static_cast<std::size_t>(std::count_if(a.begin(), a.end(), [&](double v) { return v >= amplitude; }));
}

// Each test runs once per sound server in the list at the end of the file. The daemon is declared
// first, so it is destroyed last, after the app that records from it.
class RecordingWithSound : public ::testing::TestWithParam<SoundServer> {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon.start_error(), "");
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  PulseDaemon daemon{GetParam()};
  LogCapture log;
  void TearDown() override { FakeApp::release(app); }

  std::shared_ptr<FakeApp> app;
};

TEST_P(RecordingWithSound, MicrophoneLeftSystemAudioRight) {
  ASSERT_TRUE(start_recording(app));
  std::this_thread::sleep_for(300ms);
  // The two tones overlap in time but differ in pitch, so swapped or mixed channels are told by
  // their frequency.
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
  // Over 0.1 s windows (100 and 44 whole cycles): a stall of the loaded machine that pads a
  // channel with silence spoils one or two of them.
  EXPECT_NEAR(typical_amplitude(left, 16000, 1000, 1600), 0.5, 0.1);
  EXPECT_LT(peak_amplitude(left, 16000, 440), 0.02);
  EXPECT_NEAR(typical_amplitude(right, 16000, 440, 1600), 0.5, 0.1);
  EXPECT_LT(peak_amplitude(right, 16000, 1000), 0.02);
  EXPECT_DOUBLE_EQ(stored_duration(*app), static_cast<double>(wav.frames) / 16000.0);
  EXPECT_DOUBLE_EQ(stopped->duration_seconds, static_cast<double>(wav.frames) / 16000.0);
}

TEST_P(RecordingWithSound, WhatIsSaidWhilePausedStaysOut) {
  using Clock = std::chrono::steady_clock;
  // The clock is read just outside the commands: before the start, after the pause, before the
  // resume and after the stop. The running time thus errs on the long side, and slow commands
  // cannot make the bound at the end too tight.
  const auto started = Clock::now();
  ASSERT_TRUE(start_recording(app));
  std::this_thread::sleep_for(300ms);
  auto before = daemon.play_tone(PulseDaemon::kMicFeed, 1000, 1.0, 0.5);
  wait_until_done({&before});
  ASSERT_TRUE(pause_recording(*app));
  const auto paused_at = Clock::now();
  std::this_thread::sleep_for(300ms);
  // 600 Hz is played nowhere else in this test, so any trace of it in the file was recorded during
  // the pause.
  auto paused = daemon.play_tone(PulseDaemon::kMicFeed, 600, 1.5, 0.5);
  wait_until_done({&paused});
  const auto resumed_at = Clock::now();
  ASSERT_TRUE(resume_recording(*app));
  auto after = daemon.play_tone(PulseDaemon::kMicFeed, 1000, 1.0, 0.5);
  wait_until_done({&after});
  ASSERT_TRUE(app->runtime().block_on(stop_recording(app)));
  const auto stopped_at = Clock::now();

  const auto wav = read_recording(*app);
  EXPECT_EQ(windows_with_tone(wav.left, 600, 0.05), 0u);
  // Most of both 1 s bursts: more than one burst's worth of windows.
  EXPECT_GE(windows_with_tone(wav.left, 1000, 0.3), 12u);
  // No more audio than the time it was not paused (and a cycle or two of what was buffered
  // at the pause): the pause lasted over 2 s.
  const std::chrono::duration<double> running = (paused_at - started) + (stopped_at - resumed_at);
  // A pause that was recorded would add at least 0.3 + 1.5 + 0.3 = 2.1 s, well past the 0.6 s of
  // slack.
  EXPECT_LT(stored_duration(*app), running.count() + 0.6);
}

TEST_P(RecordingWithSound, SystemAudioFollowsTheDefaultOutput) {
  constexpr const char* kHeadphones = "parlowen_headphones";
  ASSERT_EQ(
      daemon.pactl({"load-module", "module-null-sink", std::string("sink_name=") + kHeadphones, "format=float32le",
                    "channels=1", "rate=48000", "sink_properties='device.description=\"Test Headphones\"'"}),
      0);
  ASSERT_TRUE(start_recording(app));
  std::this_thread::sleep_for(300ms);
  auto speakers = daemon.play_tone(PulseDaemon::kSpeakers, 440, 1.0, 0.5);
  wait_until_done({&speakers});

  ASSERT_EQ(daemon.pactl({"set-default-sink", kHeadphones}), 0);
  const std::string followed =
      "INFO parlowen_lib::audio::loopback::output_device: System audio follows the new default output: Test Headphones";
  // The next tone must wait until the recording has moved over, or its beginning would go to an
  // output that is not being recorded.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       log.count(followed) == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  auto headphones = daemon.play_tone(kHeadphones, 660, 1.0, 0.5);
  wait_until_done({&headphones});
  ASSERT_TRUE(app->runtime().block_on(stop_recording(app)));

  EXPECT_EQ(log.count(followed), 1u);
  const auto wav = read_recording(*app);
  // A 1 s tone fills about ten windows; asking for five leaves room for loss around the switch.
  EXPECT_GE(windows_with_tone(wav.right, 440, 0.3), 5u);
  EXPECT_GE(windows_with_tone(wav.right, 660, 0.3), 5u);
  EXPECT_EQ(windows_with_tone(wav.left, 660, 0.05), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordingWithSound, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         [](const auto& p) { return name_of(p.param); });

}  // namespace
}  // namespace parlowen::test

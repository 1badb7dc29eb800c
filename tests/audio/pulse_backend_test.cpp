/*
 * Runs the microphone capture and the system audio loopback against a real sound server that the
 * fixture starts, once as PulseAudio and once as PipeWire. Known tones are played into the
 * server's microphone feed or its speakers, come back through the captures' drain calls, and are
 * judged by frequency and amplitude. Other tests take the server or the microphone away and look
 * at the returned errors and at the captured log lines. Captures are started before the tones, and
 * whatever arrives from other threads is polled for with a deadline, so a hanging server ends in a
 * failure rather than a stuck run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/loopback/loopback.h"
#include "audio/loopback/output_device.h"
#include "audio/loopback/stub.h"
#include "support/log_capture.h"
#include "support/pulse_fixture.h"
#include "support/tone_analysis.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;
using audio::capture::MicCapture;

// gtest builds a new fixture for each test, so the daemon and the captured log start afresh and a
// log count of 1 means once within that test.
class PulseTest : public ::testing::TestWithParam<SoundServer> {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so a server that did not start is
  // reported once, with its own error text.
  void SetUp() override { ASSERT_EQ(daemon.start_error(), ""); }

  // Matches by prefix for error lines whose ending the tests leave open, because that part carries
  // the cause of the stream error.
  std::size_t lines_starting(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : log.lines()) {
      if (l.starts_with(prefix)) ++n;
    }
    return n;
  }

  PulseDaemon daemon{GetParam()};
  LogCapture log;
};

// Expects s to hold a tone of amplitude 0.5 at hz and next to nothing at other_hz, the pitch
// played into the other source at the same time. Judging the middle of the sound keeps the
// player's start and end out of the measurement.
void expect_tone(const std::vector<float>& s, std::uint32_t rate, double hz, double other_hz, const char* what) {
  auto mid = middle_of_sound(s, rate);
  // At 48000 Hz this asks for 24000 samples, half a second. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  ASSERT_GE(mid.size(), rate / 2) << what << ": too little sound captured (" << s.size() << " samples)";
  double a = typical_amplitude(mid, rate, hz);
  EXPECT_NEAR(a, 0.5, 0.1) << what;
  EXPECT_LT(peak_amplitude(mid, rate, other_hz), 0.02) << what;
  // Probes 10 % beside the wanted pitch: for 1000 Hz with a = 0.5, the amplitude at 1100 Hz must
  // stay below 0.025. Noise or a distorted tone would spread into it.
  EXPECT_LT(typical_amplitude(mid, rate, hz * 1.1), 0.05 * a) << what << ": not a clean " << hz << " Hz tone";
}

TEST_P(PulseTest, ListsTheVirtualMicrophoneAndNoMonitor) {
  auto list = audio::devices::list_input_devices();
  ASSERT_TRUE(list);
  // The whole list is compared, so a monitor source that slipped in would fail as an extra entry.
  EXPECT_EQ(*list, (std::vector<audio::devices::AudioDevice>{{"Virtual Microphone", "Virtual Microphone", false}}));

  auto mic = audio::devices::get_input_device("Virtual Microphone");
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ((*mic)->name(), "Virtual Microphone");
  // The sample format is the server's choice (PulseAudio offers this 32-bit source as
  // float, pipewire-pulse every device); channels and rate are the device's.
  auto mic_config = (*mic)->default_input_config();
  ASSERT_TRUE(mic_config);
  EXPECT_EQ(mic_config->channels, 1u);
  EXPECT_EQ(mic_config->sample_rate, 48000u);

  // A monitor is refused even when asked for by its name: the lookup falls back to the default
  // input and warns.
  auto fallback = audio::devices::get_input_device("Monitor of Test Speakers");
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)->name(), "Virtual Microphone");
  EXPECT_EQ(
      log.count("WARN parlowen_lib::audio::devices: Input device 'Monitor of Test Speakers' not found, using default"),
      1u);

  auto out = audio::backend::default_host().default_output_device();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->name(), "Test Speakers");
  // For an output device the input config is that of its monitor. Its 2 channels at 44100 Hz
  // differ from the microphone's 1 at 48000, so mixing up the two would show.
  auto monitor_config = out->default_input_config();
  ASSERT_TRUE(monitor_config);
  EXPECT_EQ(monitor_config->channels, 2u);
  EXPECT_EQ(monitor_config->sample_rate, 44100u);
}

TEST_P(PulseTest, AMonitorAsDefaultSourceIsNoDefaultInput) {
  // PulseAudio names a sink's monitor source after the sink, with ".monitor" appended. The virtual
  // microphone still exists here, yet it must not be picked in place of the default.
  ASSERT_EQ(daemon.pactl({"set-default-source", std::string(PulseDaemon::kSpeakers) + ".monitor"}), 0);
  auto d = audio::devices::get_input_device("default");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "No default input device found");
}

TEST_P(PulseTest, MicrophoneAndSystemAudioAreCapturedSideBySide) {
  auto device = audio::devices::get_input_device("");
  ASSERT_TRUE(device) << device.error();
  auto mic = MicCapture::create(**device);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->sample_rate(), 48000u);
  EXPECT_EQ(mic->channels(), 1u);

  // The microphone's rate is passed in, but the real loopback keeps the output device's 44100 Hz,
  // as the log line shows. Only the stub, tested further down, reports the rate it was given.
  auto loop = audio::loopback::create_loopback(mic->sample_rate());
  ASSERT_TRUE(loop);
  ASSERT_NE(dynamic_cast<audio::loopback::output_device::OutputDeviceLoopback*>(loop->get()), nullptr);
  EXPECT_EQ(
      log.count("INFO parlowen_lib::audio::loopback: System audio loopback initialized via PulseAudio (44100Hz, 2ch)"),
      1u);

  ASSERT_TRUE(mic->start());
  ASSERT_TRUE((*loop)->start());
  // Two pitches played at the same time tell the paths apart: 1000 Hz belongs to the microphone
  // alone and 440 Hz to the speakers alone.
  auto voice = daemon.play_tone(PulseDaemon::kMicFeed, 1000, 3.0, 0.5);
  auto system = daemon.play_tone(PulseDaemon::kSpeakers, 440, 3.0, 0.5);

  std::vector<float> mic_samples, loop_samples;
  auto collect = [&] {
    auto a = mic->drain();
    mic_samples.insert(mic_samples.end(), a.begin(), a.end());
    auto b = (*loop)->drain();
    loop_samples.insert(loop_samples.end(), b.begin(), b.end());
  };
  // Until both tones have played out (bounded, should a player hang).
  for (auto end = std::chrono::steady_clock::now() + 20s;
       (voice.running() || system.running()) && std::chrono::steady_clock::now() < end;) {
    collect();
    std::this_thread::sleep_for(100ms);
  }
  // The players may exit while their last audio is still on its way through the server to the
  // captures.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(mic->stop());
  ASSERT_TRUE((*loop)->stop());
  // Fetches what came in between the last pass of the loop and the two stops.
  collect();

  expect_tone(mic_samples, 48000, 1000, 440, "microphone");
  ASSERT_EQ((*loop)->channels(), 2u);
  // The loopback's samples are interleaved, so each side is taken out before it is measured at the
  // device's own rate.
  expect_tone(channel(loop_samples, 2, 0), 44100, 440, 1000, "system audio, left");
  expect_tone(channel(loop_samples, 2, 1), 44100, 440, 1000, "system audio, right");
}

TEST_P(PulseTest, WithoutAServerTheMicrophoneFailsAndTheLoopbackIsTheStub) {
  auto device = audio::devices::get_input_device("");
  ASSERT_TRUE(device);
  // The device handle was fetched while the server ran, so creating the capture below fails at
  // building the stream and not at the lookup.
  daemon.stop();

  auto list = audio::devices::list_input_devices();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  auto none = audio::devices::get_input_device("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "No default input device found");
  // An unknown name falls back to the default input, so with no server the error speaks of the
  // default and not of the name.
  auto named = audio::devices::get_input_device("Virtual Microphone");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().display(), "No default input device found");

  auto mic = MicCapture::create(**device);
  ASSERT_FALSE(mic);
  EXPECT_TRUE(mic.error().display().starts_with("Failed to build input stream: ")) << mic.error();

  auto loop = audio::loopback::create_loopback(48000);
  ASSERT_TRUE(loop);
  // A missing output device is no error to the caller: it gets the stub and a warning, and
  // recording can go on with the microphone only.
  ASSERT_NE(dynamic_cast<audio::loopback::stub::StubLoopback*>(loop->get()), nullptr);
  EXPECT_EQ((*loop)->sample_rate(), 48000u);
  EXPECT_EQ(log.count("WARN parlowen_lib::audio::loopback: System audio loopback unavailable (No output device found "
                      "for loopback capture), recording mic only. macOS requires 14.6+, Linux requires "
                      "PulseAudio/PipeWire."),
            1u);
}

TEST_P(PulseTest, AServerCrashDuringCaptureReachesTheErrorCallbacks) {
  auto device = audio::devices::get_input_device("");
  ASSERT_TRUE(device);
  auto mic = MicCapture::create(**device);
  ASSERT_TRUE(mic) << mic.error();
  auto loop = audio::loopback::create_loopback(mic->sample_rate());
  ASSERT_TRUE(loop);
  ASSERT_TRUE(mic->start());
  ASSERT_TRUE((*loop)->start());
  auto tone = daemon.play_tone(PulseDaemon::kMicFeed, 1000, 5.0, 0.5);

  // The crash must hit a stream that is delivering, so wait until the first samples have come
  // through.
  std::size_t got = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; got == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    got += mic->drain().size();
  }
  ASSERT_GT(got, 0u);

  daemon.kill();
  const std::string mic_error = "ERROR parlowen_lib::audio::capture: Audio input stream error: ";
  const std::string loop_error = "ERROR parlowen_lib::audio::loopback::output_device: Loopback stream error: ";
  // The errors are logged some time after the crash and in no fixed order, so wait until both have
  // shown up, for at most 10 seconds.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       (lines_starting(mic_error) == 0 || lines_starting(loop_error) == 0) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lines_starting(mic_error), 1u);
  EXPECT_EQ(lines_starting(loop_error), 1u);

  auto stopped = mic->stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().display().starts_with("Failed to stop capture: ")) << stopped.error();
  mic->drain();
  (*loop)->drain();
}

TEST_P(PulseTest, AMicrophoneThatGoesAwayIsNotReplacedByAnotherSource) {
  auto device = audio::devices::get_input_device("");
  ASSERT_TRUE(device);
  auto mic = MicCapture::create(**device);
  ASSERT_TRUE(mic && mic->start());

  // Removing this module takes away the virtual microphone while the server itself keeps running.
  ASSERT_EQ(daemon.pactl({"unload-module", "module-remap-source"}), 0);
  const std::string mic_error = "ERROR parlowen_lib::audio::capture: Audio input stream error: ";
  for (auto end = std::chrono::steady_clock::now() + 10s;
       lines_starting(mic_error) == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lines_starting(mic_error), 1u);
  // Empties the capture of audio from before the loss, so anything found at the end can only have
  // come from another source.
  mic->drain();

  // The default source is now a monitor: what the speakers play must not reach the capture.
  auto tone = daemon.play_tone(PulseDaemon::kSpeakers, 440, 1.0, 0.5);
  // The player must have succeeded; if no tone had been played, the empty drain below would prove
  // nothing.
  EXPECT_EQ(tone.wait(5s), 0);
  EXPECT_TRUE(mic->drain().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseTest, ::testing::Values(SoundServer::PulseAudio, SoundServer::PipeWire),
                         [](const auto& p) { return name_of(p.param); });

}  // namespace
}  // namespace parlowen::test

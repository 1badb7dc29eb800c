// A recording started and stopped over the API against a real sound server.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <thread>

#include "support/api_fixture.h"
#include "support/recording_api.h"
#include "support/tone_analysis.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;

using RecordingRoutesWithSound = PulseApiTest;

// Records a tone fed to the microphone of a sound daemon, with start and stop sent over HTTP, then
// checks that the stop's answer, the session row and the WAV on disk agree on the duration. The
// tone plays wholly inside the recording, with 300 ms to spare on both sides, and must come back
// on the first channel at about the amplitude it was played with.
TEST_F(RecordingRoutesWithSound, TheStoppedRecordingHoldsTheToneAndTheAnsweredDuration) {
  const auto auth = bearer(token);

  auto start = request(port, "POST", "/api/recording/start", auth);
  ASSERT_EQ(start.status, 200) << start.body;
  std::this_thread::sleep_for(300ms);
  auto tone = daemon.play_tone(PulseDaemon::kMicFeed, 1000, 2.0, 0.5);
  // The 2 s tone normally ends this loop; the 20 s deadline keeps a stuck player from hanging the
  // test.
  for (auto end = std::chrono::steady_clock::now() + 20s; tone.running() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  auto stop = request(port, "POST", "/api/recording/stop", auth);
  ASSERT_EQ(stop.status, 200) << stop.body;
  const double answered = nlohmann::json::parse(stop.body)["duration_seconds"].get<double>();

  auto row = app->db().query("SELECT status, duration_seconds, audio_file_path FROM sessions")->one([](db::Row& r) {
    return std::tuple(r.text(0), r.real(1), r.text(2));
  });
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<0>(*row), "completed");
  EXPECT_DOUBLE_EQ(std::get<1>(*row), answered);

  SF_INFO info{};
  const auto path = app->dir() / "data" / "recordings" / std::get<2>(*row);
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << path;
  // libsndfile counts a frame as one sample per channel, so the interleaved buffer needs frames
  // times channels, while the duration below divides frames by the rate alone.
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  EXPECT_DOUBLE_EQ(static_cast<double>(info.frames) / info.samplerate, answered);
  const auto rate = static_cast<std::uint32_t>(info.samplerate);
  const auto left = middle_of_sound(channel(frames, static_cast<std::uint16_t>(info.channels), 0), rate);
  ASSERT_GE(left.size(), 8000u);
  EXPECT_NEAR(typical_amplitude(left, rate, 1000, rate / 10), 0.5, 0.1);  // 100 cycles a window
}

}  // namespace
}  // namespace parlowen::test

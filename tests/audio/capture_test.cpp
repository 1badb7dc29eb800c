/*
 * Drives MicCapture against a scripted device instead of real hardware. A test registers a device
 * with the fixture's host, builds a capture on it, pushes raw samples or errors in through the
 * device and reads floats back with drain(). The device's own state (built_config, playing,
 * stream_open) shows what the capture asked of the layer below. The failure tests pin the exact
 * text that the capture puts around that layer's message.
 */
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "support/fake_host_fixture.h"

namespace parlowen::test {
namespace {

using audio::backend::SampleFormat;
using audio::backend::StreamConfig;
using audio::capture::MicCapture;
using audio::fake_backend::FakeDevice;

class MicCaptureTest : public FakeHostTest {
 protected:
  // The returned pointer is shared with the host, so a test can go on feeding and inspecting the
  // device after a capture has opened it.
  std::shared_ptr<FakeDevice> device(SampleFormat f, std::uint16_t channels = 1, std::uint32_t rate = 48000) {
    return host.add({.name = "Mic", .input_config = StreamConfig{channels, rate, f}});
  }
};

TEST_F(MicCaptureTest, ConvertsEachFormatToFloat) {
  auto i16 = device(SampleFormat::I16, 2, 44100);
  auto u16 = device(SampleFormat::U16);
  auto f32 = device(SampleFormat::F32);

  auto a = MicCapture::create(*i16);
  auto b = MicCapture::create(*u16);
  auto c = MicCapture::create(*f32);
  ASSERT_TRUE(a && b && c);
  // The stream is built in the device's own channel count, rate and format; only the sample type
  // changes on the way to drain().
  EXPECT_EQ(i16->built_config(), (StreamConfig{2, 44100, SampleFormat::I16}));
  EXPECT_EQ(a->sample_rate(), 44100u);
  EXPECT_EQ(a->channels(), 2u);

  i16->deliver_i16({-32768, 0, 32767});
  u16->deliver_u16({0, 32768, 65535});
  f32->deliver_f32({1.5f, -2.25f, 0.125f});

  auto ai = a->drain();
  ASSERT_EQ(ai.size(), 3u);
  // Signed samples are divided by 32767, so full scale is exactly 1 and the lowest value lands
  // just past -1: -32768 / 32767 = -1.0000305.
  EXPECT_FLOAT_EQ(ai[0], -1.0000305f);
  EXPECT_EQ(ai[1], 0.0f);
  EXPECT_EQ(ai[2], 1.0f);

  auto bu = b->drain();
  ASSERT_EQ(bu.size(), 3u);
  EXPECT_EQ(bu[0], -1.0f);
  // The unsigned range 0 to 65535 has no exact middle value: 32768 / 65535 * 2 - 1 = 1 / 65535,
  // about 0.0000153 instead of 0.
  EXPECT_NEAR(bu[1], 0.0000153f, 1e-6f);
  EXPECT_EQ(bu[2], 1.0f);

  EXPECT_EQ(c->drain(), (std::vector<float>{1.5f, -2.25f, 0.125f}));  // no clamping
}

TEST_F(MicCaptureTest, DrainAnswersEachSampleOnceInArrivalOrder) {
  auto d = device(SampleFormat::I16);
  auto cap = MicCapture::create(*d);
  ASSERT_TRUE(cap);
  EXPECT_TRUE(cap->drain().empty());

  d->deliver_i16({32767});  // before start: kept
  ASSERT_TRUE(cap->start());
  EXPECT_TRUE(d->playing());
  d->deliver_i16({0, -32767});
  EXPECT_EQ(cap->drain(), (std::vector<float>{1.0f, 0.0f, -1.0f}));
  EXPECT_TRUE(cap->drain().empty());

  d->deliver_i16({32767});
  ASSERT_TRUE(cap->stop());
  EXPECT_FALSE(d->playing());
  EXPECT_EQ(cap->drain(), (std::vector<float>{1.0f}));  // stop keeps what was buffered
}

TEST_F(MicCaptureTest, CreateFailuresCarryTheirTexts) {
  const struct {
    audio::fake_backend::FakeDeviceSpec spec;
    std::string text;
    // Separates failures found while checking the config, which must leave built_config empty,
    // from a failure of the build itself, where the device has already recorded the config it was
    // asked for.
    bool tried_to_build;
  } cases[] = {
      {{.name = "A", .input_config = audio::backend::failure("no config")},
       "No supported input config: no config",
       false},
      {{.name = "B", .input_config = StreamConfig{2, 48000, SampleFormat::I24}},
       "Unsupported sample format: I24",
       false},
      {{.name = "C", .input_config = StreamConfig{1, 8000, SampleFormat::U8}}, "Unsupported sample format: U8", false},
      {{.name = "D", .build_error = "device busy"}, "Failed to build input stream: device busy", true},
  };
  for (const auto& c : cases) {
    auto d = host.add(c.spec);
    auto cap = MicCapture::create(*d);
    ASSERT_FALSE(cap) << c.text;
    EXPECT_EQ(cap.error().display(), c.text);
    EXPECT_EQ(cap.error().kind(), AppError::Kind::General);
    EXPECT_EQ(d->built_config().has_value(), c.tried_to_build) << c.text;
    EXPECT_FALSE(d->stream_open());
  }
}

TEST_F(MicCaptureTest, StartAndStopFailuresCarryTheLayersText) {
  auto d = host.add({.name = "Mic", .play_error = "play refused", .pause_error = "pause refused"});
  auto cap = MicCapture::create(*d);
  ASSERT_TRUE(cap);
  auto started = cap->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Failed to start capture: play refused");
  // A refused start does not block stop: the call still reaches the device and reports the
  // device's own refusal.
  auto stopped = cap->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "Failed to stop capture: pause refused");
}

TEST_F(MicCaptureTest, StreamErrorsAreLoggedAndCaptureCarriesOn) {
  auto d = device(SampleFormat::F32);
  auto cap = MicCapture::create(*d);
  ASSERT_TRUE(cap && cap->start());
  d->raise_error("device unplugged");
  EXPECT_EQ(log.count("ERROR parlowen_lib::audio::capture: Audio input stream error: device unplugged"), 1u);
  // An error callback only logs; the stream stays open, so samples that arrive later are still
  // buffered.
  EXPECT_TRUE(d->stream_open());
  d->deliver_f32({0.5f});
  EXPECT_EQ(cap->drain(), (std::vector<float>{0.5f}));
}

TEST_F(MicCaptureTest, DroppingTheCaptureClosesTheStream) {
  auto d = device(SampleFormat::I16);
  {
    // The inner block ends the capture's life while d keeps the device alive for the checks below.
    // There is no stop() call, so destruction alone has to close a playing stream.
    auto cap = MicCapture::create(*d);
    ASSERT_TRUE(cap && cap->start());
    EXPECT_TRUE(d->stream_open());
  }
  EXPECT_FALSE(d->stream_open());
  d->deliver_i16({1, 2, 3});  // no callback runs on a closed stream
}

}  // namespace
}  // namespace parlowen::test

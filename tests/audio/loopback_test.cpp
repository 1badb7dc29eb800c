/*
 * Checks the capture of system audio from the default output device. create_loopback opens a
 * stream on that device or, when it cannot, logs one warning and returns a silent stub at the rate
 * the caller passed in; the tests tell the two apart with dynamic_cast. Samples run from the fake
 * output device through the stream to drain(). That call is also where a changed default output is
 * noticed: the capture moves to the new device, or stays on the old one if the new one cannot be
 * opened.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "audio/loopback/loopback.h"
#include "audio/loopback/output_device.h"
#include "audio/loopback/stub.h"
#include "support/fake_host_fixture.h"

namespace parlowen::test {
namespace {

using audio::backend::SampleFormat;
using audio::backend::StreamConfig;
using audio::fake_backend::FakeDeviceSpec;
using audio::loopback::create_loopback;
using audio::loopback::output_device::OutputDeviceLoopback;
using audio::loopback::stub::StubLoopback;

// The reason for the failure goes between head and tail. The tests compare the whole line, so a
// change to either part must be made here too.
constexpr const char* kWarnHead = "WARN parlowen_lib::audio::loopback: System audio loopback unavailable (";
constexpr const char* kWarnTail = "), recording mic only. macOS requires 14.6+, Linux requires PulseAudio/PipeWire.";

class LoopbackTest : public FakeHostTest {};

TEST_F(LoopbackTest, WithoutAnOutputDeviceTheStubTakesTheMicrophonesRate) {
  // No default output has been set, which is what sends the factory to the stub.
  auto src = create_loopback(44100);
  ASSERT_TRUE(src);
  auto* stub = dynamic_cast<StubLoopback*>(src->get());
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string(kWarnHead) +
                                                   "No output device found for loopback capture" + kWarnTail}));
  EXPECT_EQ(stub->sample_rate(), 44100u);
  EXPECT_EQ(stub->channels(), 1u);
  // The stub must survive repeated cycles: start and stop succeed each time and drain stays empty.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(stub->start());
    EXPECT_TRUE(stub->drain().empty());
    EXPECT_TRUE(stub->stop());
  }
}

TEST_F(LoopbackTest, OutputConfigServesWhenTheInputConfigCannotBeRead) {
  // The input config is asked for first and fails here, so the stream has to be built from the
  // output config.
  auto speakers = host.add({.name = "Speakers",
                            .input = false,
                            .input_config = audio::backend::failure("no input side"),
                            .output_config = StreamConfig{2, 48000, SampleFormat::I16}});
  host.set_default_output(speakers);

  auto src = create_loopback(16000);
  ASSERT_TRUE(src);
  ASSERT_NE(dynamic_cast<OutputDeviceLoopback*>(src->get()), nullptr);
  // Comparing the whole log also shows that the failed first read leaves no warning when the
  // second one works.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "INFO parlowen_lib::audio::loopback: System audio loopback initialized via Fake (48000Hz, 2ch)"}));
  EXPECT_EQ(speakers->built_config(), (StreamConfig{2, 48000, SampleFormat::I16}));
  EXPECT_EQ((*src)->sample_rate(), 48000u);
  EXPECT_EQ((*src)->channels(), 2u);

  ASSERT_TRUE((*src)->start());
  speakers->deliver_i16({32767, -32767});
  // Both channels come through as delivered, interleaved and not mixed down: 32767 / 32767 = 1 and
  // -32767 / 32767 = -1.
  EXPECT_EQ((*src)->drain(), (std::vector<float>{1.0f, -1.0f}));
  EXPECT_TRUE((*src)->drain().empty());
  ASSERT_TRUE((*src)->stop());
  // src is a result that holds a pointer, so this destroys the loopback itself, and its stream
  // must close with it.
  src->reset();
  EXPECT_FALSE(speakers->stream_open());
}

TEST_F(LoopbackTest, ConstructionFailuresFallBackToTheStubWithTheirText) {
  // In case A both config reads fail and only the second text is reported; the first one is
  // dropped.
  const struct {
    FakeDeviceSpec spec;
    std::string text;
  } cases[] = {
      {{.name = "A",
        .input_config = audio::backend::failure("first"),
        .output_config = audio::backend::failure("second")},
       "No supported config: second"},
      {{.name = "B", .input_config = StreamConfig{2, 48000, SampleFormat::I32}},
       "Unsupported loopback sample format: I32"},
      {{.name = "C", .build_error = "tap refused"}, "Failed to build loopback stream: tap refused"},
  };
  for (const auto& c : cases) {
    // Each case installs its own default output, so devices left over from earlier cases play no
    // part.
    host.set_default_output(host.add(c.spec));
    // Each failure is provoked twice: directly, to see the bare error, and then through the
    // factory, to see the same text inside the warning.
    auto direct = OutputDeviceLoopback::create();
    ASSERT_FALSE(direct) << c.text;
    EXPECT_EQ(direct.error().display(), c.text);

    // Taken after the direct attempt, so the single new line expected below comes from the factory
    // alone.
    auto before = log.lines().size();
    auto src = create_loopback(22050);
    ASSERT_TRUE(src);
    EXPECT_NE(dynamic_cast<StubLoopback*>(src->get()), nullptr) << c.text;
    EXPECT_EQ((*src)->sample_rate(), 22050u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), std::string(kWarnHead) + c.text + kWarnTail);
  }
}

TEST_F(LoopbackTest, StartStopFailuresAndStreamErrors) {
  auto speakers = host.add({.name = "Speakers", .play_error = "no tap", .pause_error = "gone"});
  host.set_default_output(speakers);
  auto src = OutputDeviceLoopback::create();
  ASSERT_TRUE(src);
  auto started = src->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "Failed to start loopback: no tap");
  auto stopped = src->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "Failed to stop loopback: gone");

  speakers->raise_error("device lost");
  EXPECT_EQ(log.count("ERROR parlowen_lib::audio::loopback::output_device: Loopback stream error: device lost"), 1u);
  // Neither the refused start nor the stream error closes the stream, so samples delivered now are
  // still captured.
  speakers->deliver_f32({0.25f});
  EXPECT_EQ(src->drain(), (std::vector<float>{0.25f}));
}

TEST_F(LoopbackTest, FollowsTheDefaultOutputWithSilenceForTheGap) {
  using namespace std::chrono_literals;
  auto speakers =
      host.add({.name = "Speakers", .input = false, .input_config = StreamConfig{2, 48000, SampleFormat::F32}});
  // This device differs from the speakers in channels, rate and format, so the config check below
  // shows which side's format wins. The play delay gives the switch a known minimum length.
  auto headphones = host.add({.name = "Headphones",
                              .input = false,
                              .input_config = StreamConfig{1, 44100, SampleFormat::I16},
                              .play_delay = 50ms});
  host.set_default_output(speakers);
  auto src = create_loopback(16000);
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->start());
  speakers->deliver_f32({0.5f, 0.5f});

  host.set_default_output(headphones);
  speakers->deliver_f32({0.25f, 0.25f});  // until the next drain the old stream still captures
  // This call does the whole switch: it collects the old stream's four samples, closes that
  // stream, starts the new one and fills the gap with zeros. At 48000 Hz, 50 ms is 2400 frames, or
  // 4800 samples in stereo, so at least 4804 values come back. It may be more, since the delay is
  // only a lower bound.
  auto out = (*src)->drain();
  EXPECT_FALSE(speakers->stream_open());
  EXPECT_TRUE(headphones->playing());
  // The consumer keeps one format: the new stream is opened in the old one's.
  EXPECT_EQ(headphones->built_config(), (StreamConfig{2, 48000, SampleFormat::F32}));
  EXPECT_EQ((*src)->channels(), 2u);
  EXPECT_EQ((*src)->sample_rate(), 48000u);
  // The old stream's last samples, then silence for at least the 50 ms the new one took.
  ASSERT_GE(out.size(), 4u + 2u * 2400u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f}));
  EXPECT_TRUE(std::all_of(out.begin() + 4, out.end(), [](float v) { return v == 0.0f; }));

  // Delivered as floats although the device's own format is I16, because the stream was opened as
  // F32. The drain returns just these two samples, so the gap is filled only once.
  headphones->deliver_f32({0.75f, 0.75f});
  EXPECT_EQ((*src)->drain(), (std::vector<float>{0.75f, 0.75f}));
  // Two drains have followed the change, yet the message appears once: the second finds the
  // default unchanged.
  EXPECT_EQ(log.count("INFO parlowen_lib::audio::loopback::output_device: System audio follows the new default "
                      "output: Headphones"),
            1u);
}

TEST_F(LoopbackTest, ADefaultOutputThatCannotBeOpenedLeavesTheCaptureWhereItIs) {
  auto speakers = host.add({.name = "Speakers", .input = false});
  auto busy = host.add({.name = "Busy", .input = false, .build_error = "device busy"});
  host.set_default_output(speakers);
  auto src = create_loopback(16000);
  ASSERT_TRUE(src);
  ASSERT_TRUE((*src)->start());

  // The next drain tries to move here and the build fails. The old stream must therefore stay open
  // and playing until a replacement exists.
  host.set_default_output(busy);
  speakers->deliver_f32({0.5f});
  // A failed switch costs nothing: the old stream's sample comes back with no silence added.
  EXPECT_EQ((*src)->drain(), (std::vector<float>{0.5f}));
  EXPECT_TRUE(speakers->playing());
  EXPECT_EQ(log.count("WARN parlowen_lib::audio::loopback::output_device: Cannot follow the new default output: "
                      "Failed to build loopback stream: device busy"),
            1u);
}

}  // namespace
}  // namespace parlowen::test

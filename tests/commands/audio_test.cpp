// The microphone test against the scripted audio layer.
#include <gtest/gtest.h>

#include <thread>

#include "commands/audio.h"
#include "state.h"
#include "support/fake_app.h"
#include "support/fake_host_fixture.h"

namespace parlowen::test {
namespace {

using audio::backend::SampleFormat;
using audio::backend::StreamConfig;
using namespace commands::audio;
using namespace std::chrono_literals;

// Drives the microphone test through a fake app and a fake sound host, without real hardware.
// Samples pushed into a fake device come out as "mic-test-level" events, which the tests count or
// search. Starting and stopping both advance a generation counter in the app state, and the tests
// read it to see that each call took effect. The app is created before the devices are added and
// released after each test.
class MicTest : public FakeHostTest {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
    usb = host.add({.name = "USB Audio", .input_config = StreamConfig{2, 48000, SampleFormat::I16}});
    builtin = host.add({.name = "Built-in Microphone", .input_config = StreamConfig{1, 44100, SampleFormat::F32}});
    host.set_default_input(builtin);
  }

  std::size_t levels() const { return app->events("mic-test-level").size(); }

  void TearDown() override { FakeApp::release(app); }

  std::shared_ptr<FakeApp> app;
  std::shared_ptr<audio::fake_backend::FakeDevice> usb, builtin;
};

TEST_F(MicTest, ListsTheInputDevices) {
  auto list = get_audio_devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(to_json((*list)[0]).dump(), R"({"id":"USB Audio","name":"USB Audio","is_default":false})");
}

TEST_F(MicTest, LevelFollowsTheSignalUntilStopped) {
  ASSERT_TRUE(start_mic_test(app, "USB Audio"));
  EXPECT_TRUE(usb->playing());
  EXPECT_EQ(app->state().mic_test_generation.load(), 1u);

  // Full-scale square wave: level 1; silence: level 0.
  std::vector<std::int16_t> loud(960), quiet(960, 0);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 32767 : -32767;
  usb->deliver_i16(loud);
  ASSERT_TRUE(app->wait_for_events([](const auto& events) {
    for (const auto& e : events)
      if (e.name == "mic-test-level" && e.payload == 1.0) return true;
    return false;
  }));
  usb->deliver_i16(quiet);
  // The earlier loud levels stay in the event list, so the search runs backwards and the newest
  // level alone decides; a forward search would meet a stale 1.0 first.
  EXPECT_TRUE(app->wait_for_events([](const auto& events) {
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if (e->name == "mic-test-level") return e->payload == 0.0;
    return false;
  }));

  const auto at_stop = levels();
  ASSERT_TRUE(stop_mic_test(*app));
  EXPECT_FALSE(usb->stream_open());
  EXPECT_EQ(app->state().mic_test_generation.load(), 2u);
  std::this_thread::sleep_for(300ms);
  // One level may already be on its way when the stop comes, hence the allowance of one.
  EXPECT_LE(levels(), at_stop + 1);
}

TEST_F(MicTest, ASecondStartReplacesTheFirst) {
  ASSERT_TRUE(start_mic_test(app, "USB Audio"));
  ASSERT_TRUE(start_mic_test(app, "no such device"));  // falls back to the default input
  EXPECT_FALSE(usb->stream_open());
  EXPECT_TRUE(builtin->playing());
  EXPECT_EQ(log.count("WARN parlowen_lib::audio::devices: Input device 'no such device' not found, using default"), 1u);

  // Only one loop sends: at most one level per 50 ms of the window (however long the
  // window took on a busy machine), not two.
  std::this_thread::sleep_for(100ms);
  const auto from = std::chrono::steady_clock::now();
  const auto before = levels();
  std::this_thread::sleep_for(500ms);
  const auto sent = levels() - before;
  const auto window = std::chrono::steady_clock::now() - from;
  // A 500 ms window allows 500 / 50 + 1 = 11 levels, the extra one for a send at the window's
  // edge; two loops would send about 20.
  EXPECT_LE(sent, static_cast<std::size_t>(window / 50ms) + 1);
  ASSERT_TRUE(stop_mic_test(*app));
}

TEST_F(MicTest, StopWithoutATestAndFailedStarts) {
  // Stopping with nothing running succeeds and still advances the generation.
  ASSERT_TRUE(stop_mic_test(*app));
  EXPECT_EQ(app->state().mic_test_generation.load(), 1u);

  host.set_default_input(nullptr);
  EXPECT_EQ(start_mic_test(app, "default").error(), "No default input device found");
  auto broken = host.add({.name = "Broken", .input_config = StreamConfig{1, 48000, SampleFormat::I24}});
  EXPECT_EQ(start_mic_test(app, "Broken").error(), "Unsupported sample format: I24");
  // One stop and two failed starts make 3, so a start that fails counts as well.
  EXPECT_EQ(app->state().mic_test_generation.load(), 3u);
  // Longer than two 50 ms sending periods, so a loop left behind by a failed start would show up
  // as a level.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(levels(), 0u);
}

}  // namespace
}  // namespace parlowen::test

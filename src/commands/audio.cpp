/*
 * Lists the input devices and runs a microphone test that reports its level while it lasts. The
 * running capture sits in the state's `mic_test` slot, and a generation counter tells the current
 * test from earlier ones. A start fills the slot and launches a metering thread; a stop advances
 * the counter and empties the slot, and either change ends that thread at its next wake-up.
 */
#include "commands/audio.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "audio/recorder.h"
#include "events.h"
#include "json_util.h"
#include "runtime.h"
#include "state.h"

namespace parlowen::commands::audio {

namespace {

using parlowen::audio::capture::MicCapture;

// Runs on a thread of the runtime until the test it was started for ends, the program goes
// or the runtime ends (`stop`).
void mic_test_loop(const std::weak_ptr<AppHandle>& weak, std::uint64_t generation, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any stopped;  // only ever woken by `stop`
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mutex);
      (void)stopped.wait_for(lk, stop, std::chrono::milliseconds(50), [] { return false; });
    }
    if (stop.stop_requested()) return;
    // Locked anew each round, so a waiting thread does not keep the application alive.
    const auto app = weak.lock();
    if (!app) return;
    auto& state = app->state();
    // A later start or stop has moved the counter on: started with 4 and finding 5, this thread
    // ends rather than drain the newer test's samples.
    if (state.mic_test_generation.load() != generation) return;
    float level = 0;
    {
      auto slot = state.mic_test.lock();
      if (!slot || !**slot) return;
      const auto samples = (**slot)->drain();
      level = parlowen::audio::recorder::level_of(samples.data(), samples.size());
    }
    if (!app->emit(events::kMicTestLevel, json_util::f32(level))) return;
  }
}

}  // namespace

CommandResult<std::vector<parlowen::audio::devices::AudioDevice>> get_audio_devices() {
  auto list = parlowen::audio::devices::list_input_devices();
  if (!list) return reject(list.error());
  return std::move(*list);
}

CommandResult<Null> start_mic_test(const AppHandlePtr& app, const std::string& device_id) {
  auto& state = app->state();
  {
    auto slot = state.mic_test.lock();
    if (!slot) return reject(slot.error());
    if (**slot) {
      (void)(**slot)->stop();
      (*slot)->reset();
    }
  }
  // `fetch_add` answers the old value, so a stored 4 gives 5 both here and in the counter.
  const std::uint64_t generation = state.mic_test_generation.fetch_add(1) + 1;

  auto device = parlowen::audio::devices::get_input_device(device_id);
  if (!device) return reject(device.error());
  auto capture = MicCapture::create(**device);
  if (!capture) return reject(capture.error());
  if (auto r = capture->start(); !r) return reject(r.error());

  {
    // Stored before the thread starts, because the loop ends on an empty slot.
    auto slot = state.mic_test.lock();
    if (!slot) return reject(slot.error());
    (*slot)->emplace(std::move(*capture));
  }
  try {
    app->runtime().start_thread([weak = std::weak_ptr<AppHandle>(app), generation](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "mic-test");
      mic_test_loop(weak, generation, stop);
    });
  } catch (const std::exception& e) {
    if (auto slot = state.mic_test.lock()) (*slot)->reset();
    return reject(std::string("Failed to start microphone test: ") + e.what());
  }
  return Null{};
}

CommandResult<Null> stop_mic_test(AppHandle& app) {
  auto& state = app.state();
  state.mic_test_generation.fetch_add(1);
  auto slot = state.mic_test.lock();
  if (!slot) return reject(slot.error());
  // A moved-from optional still counts as filled, so the slot needs its own reset. With no test
  // running, the stop succeeds.
  std::optional<MicCapture> capture = std::move(**slot);
  (*slot)->reset();
  if (capture) {
    auto r = capture->stop();
    capture.reset();
    if (!r) return reject(r.error());
  }
  return Null{};
}

}  // namespace parlowen::commands::audio

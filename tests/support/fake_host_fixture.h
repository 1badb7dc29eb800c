#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>

#include "audio/backend.h"
#include "audio/recorder.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"

namespace parlowen::test {

// A lower frame limit for the recording files made while it lives.
struct FrameLimit {
  explicit FrameLimit(std::uint64_t frames) { audio::recorder::set_frame_limit(frames); }
  ~FrameLimit() { audio::recorder::set_frame_limit(0); }
  FrameLimit(const FrameLimit&) = delete;
  FrameLimit& operator=(const FrameLimit&) = delete;
};

// A scripted audio layer in place of the default host, with the log captured.
class FakeHostTest : public ::testing::Test {
 protected:
  audio::fake_backend::FakeHost host;
  audio::backend::HostOverride use_fake{host};
  LogCapture log;
  std::promise<void> release_start;

  // Makes the default microphone one whose stream starts only once `release_start` is set.
  void use_slow_microphone() {
    auto gate = release_start.get_future().share();
    host.set_default_input(
        host.add({.name = "Slow Mic",
                  .input_config = {audio::backend::StreamConfig{1, 16000, audio::backend::SampleFormat::F32}},
                  .on_play = [gate] { gate.wait(); }}));
  }

  std::promise<void> release_enumeration;
  std::latch enumerating{1};
  std::atomic<int> enumerations_on_runtime = 0;

  // Makes every listing of the devices wait until `release_enumeration` is set, as a sound
  // server slow to answer does. `enumerating` counts down as the first begins; a listing on
  // a thread where `on_runtime` holds is counted.
  void use_slow_enumeration(std::function<bool()> on_runtime) {
    host.on_enumerate([this, on_runtime = std::move(on_runtime), released = release_enumeration.get_future().share()] {
      if (on_runtime()) ++enumerations_on_runtime;
      std::call_once(first_enumeration_, [this] { enumerating.count_down(); });
      released.wait();
    });
  }

  std::size_t lines_starting(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : log.lines())
      if (l.starts_with(prefix)) ++n;
    return n;
  }

 private:
  std::once_flag first_enumeration_;
};

}  // namespace parlowen::test

#pragma once

// The silent system-audio source, for when the default output cannot be opened.

#include "audio/loopback/loopback.h"

namespace parlowen::audio::loopback::stub {

// A silent source: one channel at the microphone's rate, never any samples.
class StubLoopback final : public LoopbackCapture {
 public:
  explicit StubLoopback(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}

  Result<void> start() override { return {}; }
  Result<void> stop() override { return {}; }
  std::vector<float> drain() override { return {}; }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::uint16_t channels() const override { return 1; }

 private:
  std::uint32_t sample_rate_;
};

}  // namespace parlowen::audio::loopback::stub

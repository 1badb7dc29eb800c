#pragma once

// A recording's system-audio source: what the recorder drains, and the choice between the
// default output's sound and a silent stub.

#include <cstdint>
#include <memory>
#include <vector>

#include "error.h"

namespace parlowen::audio::loopback {

// What the recorder sees of a system-audio source. Owned by one owner at a time,
// which may hand it to another thread.
class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;
  // Every sample buffered since the last drain, interleaved; leaves the buffer empty.
  virtual std::vector<float> drain() = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::uint16_t channels() const = 0;
};

// The default output device's sound, or a silent stub at `mic_sample_rate` when that
// cannot be opened. Never fails.
Result<std::unique_ptr<LoopbackCapture>> create_loopback(std::uint32_t mic_sample_rate);

}  // namespace parlowen::audio::loopback

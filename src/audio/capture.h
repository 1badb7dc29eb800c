#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/backend.h"
#include "error.h"

namespace parlowen::audio::capture {

// Samples delivered by a stream's data callback and not yet taken by the consumer,
// interleaved, in arrival order. Unbounded: it grows until drained.
class SampleBuffer {
 public:
  void append(std::span<const float> samples);
  // Appends native-order 32-bit floats as they arrived.
  void append_f32_bytes(std::span<const std::byte> bytes);
  // Everything buffered so far; leaves the buffer empty. A swap, never a copy.
  std::vector<float> drain();

 private:
  std::mutex mutex_;
  std::vector<float> samples_;
};

using SharedBuffer = std::shared_ptr<SampleBuffer>;

// Divisor 32767: -32768 maps slightly below -1.
constexpr float from_i16(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }
constexpr float from_u16(std::uint16_t s) { return static_cast<float>(s) / 65535.0f * 2.0f - 1.0f; }

// The data callback that converts blocks of `format` and appends them to `buffer`;
// none for a format other than I16, U16 and F32.
std::optional<backend::DataCallback> data_callback(backend::SampleFormat format, SharedBuffer buffer);

// One open input stream on a microphone, in the device's own default format.
class MicCapture {
 public:
  static Result<MicCapture> create(const backend::Device& device);

  Result<void> start();
  Result<void> stop();
  std::vector<float> drain();

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  MicCapture(std::unique_ptr<backend::Stream> stream, SharedBuffer buffer, std::uint32_t sample_rate,
             std::uint16_t channels)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), sample_rate_(sample_rate), channels_(channels) {}

  std::unique_ptr<backend::Stream> stream_;
  SharedBuffer buffer_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
};

}  // namespace parlowen::audio::capture

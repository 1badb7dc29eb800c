#pragma once

// Input streams as float samples: the buffer a stream's callback fills, the I16/U16/F32
// conversions, and the capture that the microphone and the system-audio loopback share.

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

// How a capture words its failures: each text is followed by the layer's error text or
// the format's short name.
struct Texts {
  const char* target;        // log target of the stream-error line
  const char* stream_error;  // logged at ERROR for each error the stream reports
  const char* unsupported;   // a sample format other than I16, U16, F32
  const char* build_failed;
  const char* start_failed;
  const char* stop_failed;
};

// One open input stream on a device: every block converted to float and buffered until
// the consumer drains it. The microphone and the system-audio loopback both use it.
class InputCapture {
 public:
  static Result<InputCapture> open(const backend::Device& device, const backend::StreamConfig& config,
                                   const Texts& texts);

  Result<void> start();
  Result<void> stop();
  std::vector<float> drain();
  // Closes the stream and answers what it left in the buffer.
  std::vector<float> close();

  const backend::StreamConfig& config() const { return config_; }
  std::uint32_t sample_rate() const { return config_.sample_rate; }
  std::uint16_t channels() const { return config_.channels; }

 private:
  InputCapture(std::unique_ptr<backend::Stream> stream, SharedBuffer buffer, backend::StreamConfig config,
               const Texts& texts)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), config_(config), texts_(&texts) {}

  std::unique_ptr<backend::Stream> stream_;
  SharedBuffer buffer_;
  backend::StreamConfig config_;
  const Texts* texts_;
};

// The microphone: an input capture in the device's own default input format.
class MicCapture : public InputCapture {
 public:
  static Result<MicCapture> create(const backend::Device& device);

 private:
  explicit MicCapture(InputCapture capture) : InputCapture(std::move(capture)) {}
};

}  // namespace parlowen::audio::capture

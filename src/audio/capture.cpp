/*
 * Turns the raw blocks of an input stream into float samples and buffers them for a consumer on
 * another thread. Opening a capture picks a callback by sample format and hands it to the device;
 * from then on the layer's thread appends and the consumer drains, with the buffer's mutex between
 * them. Samples stay interleaved, and the device's channels and rate are kept as they are.
 */
#include "audio/capture.h"

#include <cstring>

#include "logging.h"

namespace parlowen::audio::capture {

namespace {

template <class T, float (*Convert)(T)>
std::vector<float> convert_block(std::span<const std::byte> bytes) {
  // The division rounds down, so a trailing partial sample is dropped: 5 bytes of I16 give 2
  // samples.
  std::vector<float> out(bytes.size() / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i) {
    T s;
    // Copied bytewise because a byte span does not promise the alignment that T needs.
    std::memcpy(&s, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = Convert(s);
  }
  return out;
}

float i16(std::int16_t s) { return from_i16(s); }
float u16(std::uint16_t s) { return from_u16(s); }

}  // namespace

void SampleBuffer::append(std::span<const float> samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void SampleBuffer::append_f32_bytes(std::span<const std::byte> bytes) {
  std::size_t n = bytes.size() / sizeof(float);
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t old = samples_.size();
  // Grows first so the bytes can be copied straight into place, without a temporary vector; 10
  // bytes add 2 floats.
  samples_.resize(old + n);
  std::memcpy(samples_.data() + old, bytes.data(), n * sizeof(float));
}

std::vector<float> SampleBuffer::drain() {
  std::vector<float> out;
  std::lock_guard<std::mutex> lock(mutex_);
  // Exchanging the storage keeps the lock short however much is buffered, so the stream's callback
  // hardly waits. The buffer then starts again without capacity.
  out.swap(samples_);
  return out;
}

// The callback holds its own share of the buffer, so its target stays valid when the capture
// object is moved.
std::optional<backend::DataCallback> data_callback(backend::SampleFormat format, SharedBuffer buffer) {
  using backend::InputData;
  using backend::SampleFormat;
  switch (format) {
    case SampleFormat::I16:
      return [buffer](const InputData& d) {
        // Growing a vector can throw, and nothing may escape into the layer's thread; a block that
        // fails this way is dropped and the stream goes on.
        try {
          buffer->append(convert_block<std::int16_t, i16>(d.bytes));
        } catch (...) {
        }
      };
    case SampleFormat::U16:
      return [buffer](const InputData& d) {
        try {
          buffer->append(convert_block<std::uint16_t, u16>(d.bytes));
        } catch (...) {
        }
      };
    case SampleFormat::F32:
      return [buffer](const InputData& d) {
        try {
          buffer->append_f32_bytes(d.bytes);
        } catch (...) {
        }
      };
    default:
      return std::nullopt;
  }
}

Result<InputCapture> InputCapture::open(const backend::Device& device, const backend::StreamConfig& config,
                                        const Texts& texts) {
  auto buffer = std::make_shared<SampleBuffer>();
  auto on_data = data_callback(config.sample_format, buffer);
  if (!on_data) {
    return error::fail(AppError::general(texts.unsupported + std::string(backend::short_name(config.sample_format))));
  }
  // Holds a reference to the texts, and the capture keeps their address as well, so they must
  // outlive the stream.
  auto on_error = [&texts](const std::string& text) {
    try {
      log::error(texts.target, "{}{}", texts.stream_error, text);
    } catch (...) {
    }
  };
  auto stream = device.build_input_stream(config, std::move(*on_data), on_error);
  if (!stream) return error::fail(AppError::general(texts.build_failed + stream.error()));
  return InputCapture(std::move(*stream), std::move(buffer), config, texts);
}

Result<void> InputCapture::start() {
  auto r = stream_->play();
  if (!r) return error::fail(AppError::general(texts_->start_failed + r.error()));
  return {};
}

Result<void> InputCapture::stop() {
  auto r = stream_->pause();
  if (!r) return error::fail(AppError::general(texts_->stop_failed + r.error()));
  return {};
}

std::vector<float> InputCapture::drain() { return buffer_->drain(); }

std::vector<float> InputCapture::close() {
  // The stream goes first: once it is destroyed no callback runs, so the drain that follows gets
  // the last block too.
  stream_.reset();
  return buffer_->drain();
}

Result<MicCapture> MicCapture::create(const backend::Device& device) {
  // Static, because the capture goes on using these texts after this function returns.
  static constexpr Texts kTexts{
      .target = "parlowen_lib::audio::capture",
      .stream_error = "Audio input stream error: ",
      .unsupported = "Unsupported sample format: ",
      .build_failed = "Failed to build input stream: ",
      .start_failed = "Failed to start capture: ",
      .stop_failed = "Failed to stop capture: ",
  };
  auto config = device.default_input_config();
  if (!config) return error::fail(AppError::general("No supported input config: " + config.error()));
  PW_TRY(capture, InputCapture::open(device, *config, kTexts));
  return MicCapture(std::move(*capture));
}

}  // namespace parlowen::audio::capture

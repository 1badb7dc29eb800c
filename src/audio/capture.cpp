#include "audio/capture.h"

#include <cstring>

#include "logging.h"

namespace parlowen::audio::capture {

namespace {

constexpr const char* kTarget = "parlowen_lib::audio::capture";

template <class T, float (*Convert)(T)>
std::vector<float> convert_block(std::span<const std::byte> bytes) {
  std::vector<float> out(bytes.size() / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i) {
    T s;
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
  samples_.resize(old + n);
  std::memcpy(samples_.data() + old, bytes.data(), n * sizeof(float));
}

std::vector<float> SampleBuffer::drain() {
  std::vector<float> out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.swap(samples_);
  return out;
}

std::optional<backend::DataCallback> data_callback(backend::SampleFormat format, SharedBuffer buffer) {
  using backend::InputData;
  using backend::SampleFormat;
  switch (format) {
    case SampleFormat::I16:
      return [buffer](const InputData& d) {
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
    default: return std::nullopt;
  }
}

Result<MicCapture> MicCapture::create(const backend::Device& device) {
  auto config = device.default_input_config();
  if (!config) return error::fail(AppError::general("No supported input config: " + config.error()));

  auto buffer = std::make_shared<SampleBuffer>();
  auto on_data = data_callback(config->sample_format, buffer);
  if (!on_data) {
    return error::fail(AppError::general("Unsupported sample format: " +
                                         std::string(backend::short_name(config->sample_format))));
  }
  auto on_error = [](const std::string& text) {
    try {
      log::error(kTarget, "Audio input stream error: {}", text);
    } catch (...) {
    }
  };
  auto stream = device.build_input_stream(*config, std::move(*on_data), on_error);
  if (!stream) return error::fail(AppError::general("Failed to build input stream: " + stream.error()));
  return MicCapture(std::move(*stream), std::move(buffer), config->sample_rate, config->channels);
}

Result<void> MicCapture::start() {
  auto r = stream_->play();
  if (!r) return error::fail(AppError::general("Failed to start capture: " + r.error()));
  return {};
}

Result<void> MicCapture::stop() {
  auto r = stream_->pause();
  if (!r) return error::fail(AppError::general("Failed to stop capture: " + r.error()));
  return {};
}

std::vector<float> MicCapture::drain() { return buffer_->drain(); }

}  // namespace parlowen::audio::capture

#include "audio/loopback/output_device.h"

#include "logging.h"

namespace parlowen::audio::loopback::output_device {

namespace {
constexpr const char* kTarget = "parlowen_lib::audio::loopback::output_device";
}

Result<OutputDeviceLoopback> OutputDeviceLoopback::create() {
  auto device = backend::default_host().default_output_device();
  if (device == nullptr) return error::fail(AppError::general("No output device found for loopback capture"));

  auto config = device->default_input_config();
  if (!config) config = device->default_output_config();
  if (!config) return error::fail(AppError::general("No supported config: " + config.error()));

  auto buffer = std::make_shared<capture::SampleBuffer>();
  auto on_data = capture::data_callback(config->sample_format, buffer);
  if (!on_data) {
    return error::fail(AppError::general("Unsupported loopback sample format: " +
                                         std::string(backend::short_name(config->sample_format))));
  }
  auto on_error = [](const std::string& text) {
    try {
      log::error(kTarget, "Loopback stream error: {}", text);
    } catch (...) {
    }
  };
  auto stream = device->build_input_stream(*config, std::move(*on_data), on_error);
  if (!stream) return error::fail(AppError::general("Failed to build loopback stream: " + stream.error()));
  return OutputDeviceLoopback(std::move(*stream), std::move(buffer), config->sample_rate, config->channels);
}

Result<void> OutputDeviceLoopback::start() {
  auto r = stream_->play();
  if (!r) return error::fail(AppError::general("Failed to start loopback: " + r.error()));
  return {};
}

Result<void> OutputDeviceLoopback::stop() {
  auto r = stream_->pause();
  if (!r) return error::fail(AppError::general("Failed to stop loopback: " + r.error()));
  return {};
}

std::vector<float> OutputDeviceLoopback::drain() { return buffer_->drain(); }

}  // namespace parlowen::audio::loopback::output_device

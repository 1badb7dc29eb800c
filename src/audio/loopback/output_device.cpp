/*
 * Records what the default output plays through an input stream on that device, and moves the
 * stream when the default changes. The watch callback only sets a flag; the switch itself happens
 * inside drain(), on the thread that drains. The old stream's last samples and the silence for the
 * gap wait in carried_ and go out ahead of the new stream's samples.
 */
#include "audio/loopback/output_device.h"

#include <chrono>
#include <cmath>

#include "logging.h"

namespace parlowen::audio::loopback::output_device {

namespace {

constexpr const char* kTarget = "parlowen_lib::audio::loopback::output_device";

constexpr capture::Texts kTexts{
    .target = kTarget,
    .stream_error = "Loopback stream error: ",
    .unsupported = "Unsupported loopback sample format: ",
    .build_failed = "Failed to build loopback stream: ",
    .start_failed = "Failed to start loopback: ",
    .stop_failed = "Failed to stop loopback: ",
};

}  // namespace

Result<OutputDeviceLoopback> OutputDeviceLoopback::create() {
  auto& host = backend::default_host();
  // Watching before asking for the device: a change in between is not missed.
  auto changed = std::make_shared<std::atomic<bool>>(false);
  // The callback shares ownership of the flag, so it stays valid when the object is moved.
  auto watch = host.watch_default_output([changed] { changed->store(true); });

  auto device = host.default_output_device();
  if (device == nullptr) return error::fail(AppError::general("No output device found for loopback capture"));

  // Where the device gives no input config, its output config describes the stream instead.
  auto config = device->default_input_config();
  if (!config) config = device->default_output_config();
  if (!config) return error::fail(AppError::general("No supported config: " + config.error()));

  PW_TRY(capture, capture::InputCapture::open(*device, *config, kTexts));
  return OutputDeviceLoopback(std::move(*capture), std::move(changed), std::move(watch));
}

Result<void> OutputDeviceLoopback::start() {
  PW_TRY(started, capture_.start());
  running_ = true;
  return {};
}

Result<void> OutputDeviceLoopback::stop() {
  running_ = false;
  return capture_.stop();
}

std::vector<float> OutputDeviceLoopback::drain() {
  // The flag is read only while running, so a change made while stopped waits for the first drain
  // after start(); several changes between two drains cause one switch.
  if (running_ && default_changed_->exchange(false)) follow_default_output();
  auto fresh = capture_.drain();
  if (carried_.empty()) return fresh;
  carried_.insert(carried_.end(), fresh.begin(), fresh.end());
  return std::exchange(carried_, {});
}

void OutputDeviceLoopback::follow_default_output() {
  auto device = backend::default_host().default_output_device();
  if (device == nullptr) return;  // none for now: stay where we are
  // Same format as before, so that the consumer sees one stream; the layer converts.
  auto next = capture::InputCapture::open(*device, capture_.config(), kTexts);
  // capture_ still holds the old stream here, so a failed open leaves it in place.
  if (!next) {
    log::warn(kTarget, "Cannot follow the new default output: {}", next.error().display());
    return;
  }
  auto tail = std::exchange(capture_, std::move(*next)).close();
  carried_.insert(carried_.end(), tail.begin(), tail.end());
  const auto closed = std::chrono::steady_clock::now();
  if (auto started = capture_.start(); !started) {
    log::warn(kTarget, "Cannot follow the new default output: {}", started.error().display());
    return;
  }
  // Silence for the time between the two streams keeps the channels aligned.
  const std::chrono::duration<double> gap = std::chrono::steady_clock::now() - closed;
  // For example, a gap of 0.05 s at 48000 Hz is 2400 frames, or 4800 zeros with two channels.
  const auto gap_frames = static_cast<std::size_t>(std::lround(gap.count() * capture_.sample_rate()));
  carried_.resize(carried_.size() + gap_frames * capture_.channels(), 0.0f);
  auto name = device->name();
  log::info(kTarget, "System audio follows the new default output: {}", name ? *name : std::string("?"));
}

}  // namespace parlowen::audio::loopback::output_device

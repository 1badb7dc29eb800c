#pragma once

// The system-audio source on the default output device, following it when the default changes.

#include <atomic>
#include <memory>

#include "audio/backend.h"
#include "audio/capture.h"
#include "audio/loopback/loopback.h"

namespace parlowen::audio::loopback::output_device {

// Captures what the default output device plays, through an input stream on it. When the
// default output becomes another device while the capture runs, the next drain reopens the
// stream there in the same format, with silence for the time no stream was capturing.
class OutputDeviceLoopback final : public LoopbackCapture {
 public:
  static Result<OutputDeviceLoopback> create();

  Result<void> start() override;
  Result<void> stop() override;
  std::vector<float> drain() override;
  std::uint32_t sample_rate() const override { return capture_.sample_rate(); }
  std::uint16_t channels() const override { return capture_.channels(); }

 private:
  OutputDeviceLoopback(capture::InputCapture capture, std::shared_ptr<std::atomic<bool>> default_changed,
                       std::unique_ptr<backend::Watch> watch)
      : capture_(std::move(capture)), default_changed_(std::move(default_changed)), watch_(std::move(watch)) {}

  void follow_default_output();

  capture::InputCapture capture_;
  std::shared_ptr<std::atomic<bool>> default_changed_;
  std::unique_ptr<backend::Watch> watch_;
  std::vector<float> carried_;  // the previous stream's last samples and the gap's silence
  bool running_ = false;
};

}  // namespace parlowen::audio::loopback::output_device

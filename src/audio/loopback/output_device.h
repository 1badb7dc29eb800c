#pragma once

#include <memory>

#include "audio/backend.h"
#include "audio/capture.h"
#include "audio/loopback/loopback.h"

namespace parlowen::audio::loopback::output_device {

// Captures what the default output device plays, through an input stream on it.
class OutputDeviceLoopback final : public LoopbackCapture {
 public:
  static Result<OutputDeviceLoopback> create();

  Result<void> start() override;
  Result<void> stop() override;
  std::vector<float> drain() override;
  std::uint32_t sample_rate() const override { return sample_rate_; }
  std::uint16_t channels() const override { return channels_; }

 private:
  OutputDeviceLoopback(std::unique_ptr<backend::Stream> stream, capture::SharedBuffer buffer,
                       std::uint32_t sample_rate, std::uint16_t channels)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), sample_rate_(sample_rate), channels_(channels) {}

  std::unique_ptr<backend::Stream> stream_;
  capture::SharedBuffer buffer_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
};

}  // namespace parlowen::audio::loopback::output_device

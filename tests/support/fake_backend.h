#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/backend.h"

// A scripted audio device layer for tests: devices with chosen names, configurations
// and failures, and streams that deliver the blocks and errors a test asks for.
namespace parlowen::audio::fake_backend {

struct FakeDeviceSpec {
  std::optional<std::string> name{};  // none: the name cannot be read
  bool input = true;
  Expected<backend::StreamConfig> input_config = backend::StreamConfig{1, 48000, backend::SampleFormat::F32};
  Expected<backend::StreamConfig> output_config = backend::failure("not an output device");
  std::optional<std::string> build_error{};
  std::optional<std::string> play_error{};
  std::optional<std::string> pause_error{};
  std::chrono::milliseconds play_delay{0};  // how long play() takes
  std::function<void()> on_play{};          // runs first in play(): a test can hold a start there
};

class FakeDevice final : public backend::Device {
 public:
  explicit FakeDevice(FakeDeviceSpec spec) : spec_(std::move(spec)) {}

  Expected<std::string> name() const override;
  bool supports_input() const override { return spec_.input; }
  Expected<backend::StreamConfig> default_input_config() const override { return spec_.input_config; }
  Expected<backend::StreamConfig> default_output_config() const override { return spec_.output_config; }
  Expected<std::unique_ptr<backend::Stream>> build_input_stream(const backend::StreamConfig& config,
                                                                backend::DataCallback on_data,
                                                                backend::ErrorCallback on_error) const override;

  // The configuration of the last stream built on this device.
  std::optional<backend::StreamConfig> built_config() const;
  // Whether the last stream built is still open, and whether it plays.
  bool stream_open() const;
  bool playing() const;

  // Hands a block to the last stream's data callback (when it is open).
  void deliver(backend::SampleFormat format, std::span<const std::byte> bytes) const;
  void deliver_i16(const std::vector<std::int16_t>& s) const {
    deliver(backend::SampleFormat::I16, std::as_bytes(std::span(s)));
  }
  void deliver_u16(const std::vector<std::uint16_t>& s) const {
    deliver(backend::SampleFormat::U16, std::as_bytes(std::span(s)));
  }
  void deliver_f32(const std::vector<float>& s) const {
    deliver(backend::SampleFormat::F32, std::as_bytes(std::span(s)));
  }
  // Reports an error through the last stream's error callback (when it is open).
  void raise_error(const std::string& text) const;

  struct StreamState {
    std::mutex mutex;
    backend::DataCallback on_data;
    backend::ErrorCallback on_error;
    backend::StreamConfig config;
    bool open = true;
    bool playing = false;
  };

 private:
  FakeDeviceSpec spec_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<StreamState> last_;
};

class FakeHost final : public backend::Host {
 public:
  // Adds a device at the end of the host's order.
  std::shared_ptr<FakeDevice> add(FakeDeviceSpec spec);
  void set_default_input(std::shared_ptr<FakeDevice> d);
  // Makes `d` the default output; the watches are told when it is another device.
  void set_default_output(std::shared_ptr<FakeDevice> d);
  // Makes the enumeration fail with `text`.
  void fail_enumeration(std::string text) { enumeration_error_ = std::move(text); }
  // Runs first in each enumeration: a test can hold one there, as a sound server that is
  // slow to answer does. Set it before the enumerations it is for.
  void on_enumerate(std::function<void()> hook) { on_enumerate_ = std::move(hook); }

  std::string name() const override { return "Fake"; }
  Expected<std::vector<backend::DevicePtr>> devices() override;
  backend::DevicePtr default_input_device() override;
  backend::DevicePtr default_output_device() override;
  std::unique_ptr<backend::Watch> watch_default_output(std::function<void()> changed) override;

  struct Watchers {
    std::mutex mutex;
    std::vector<std::pair<int, std::function<void()>>> list;
    int next_id = 0;
  };

 private:
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  mutable std::mutex mutex_;  // the defaults may change while a capture runs
  std::shared_ptr<FakeDevice> default_input_;
  std::shared_ptr<FakeDevice> default_output_;
  std::optional<std::string> enumeration_error_;
  std::function<void()> on_enumerate_;
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
};

}  // namespace parlowen::audio::fake_backend

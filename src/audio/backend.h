#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The audio device layer: what the captures use of the machine's sound system.
// The host is handed in from above: the process installs the PulseAudio host at start-up,
// tests install a fake or the real one.
namespace parlowen::audio::backend {

// A failure of the layer answers `Expected<T>` with the layer's own error text.
inline std::unexpected<std::string> failure(std::string text) { return std::unexpected<std::string>(std::move(text)); }

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// Short name of a format: "I16", "U8", "F32", ...
std::string_view short_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;

  bool operator==(const StreamConfig&) const = default;
};

// One block of interleaved samples in the stream's sample format, native byte order.
struct InputData {
  SampleFormat format;
  std::span<const std::byte> bytes;
};

// Both run on the layer's own thread and must not throw.
using DataCallback = std::function<void(const InputData&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// An open input stream; destroying it closes the stream. After destruction no
// callback runs any more.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Expected<void> play() = 0;
  virtual Expected<void> pause() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Expected<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual Expected<StreamConfig> default_input_config() const = 0;
  virtual Expected<StreamConfig> default_output_config() const = 0;
  // Built on an output device, the stream delivers what that device plays.
  // The buffer size is the layer's default.
  virtual Expected<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, DataCallback on_data,
                                                               ErrorCallback on_error) const = 0;
};

using DevicePtr = std::shared_ptr<const Device>;

// A subscription to the layer's change events; destroying it ends the calls.
class Watch {
 public:
  virtual ~Watch() = default;
};

class Host {
 public:
  virtual ~Host() = default;
  // The layer's name as the logs show it, e.g. "PulseAudio".
  virtual std::string name() const = 0;
  // Every device in the host's order.
  virtual Expected<std::vector<DevicePtr>> devices() = 0;
  // Null when there is none.
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  // Calls `changed` on the layer's thread (it must not block) each time the default output
  // device becomes another one. Null when the layer cannot tell.
  virtual std::unique_ptr<Watch> watch_default_output(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
};

// The host every capture uses: the one installed last, or a host without devices when
// none is installed.
Host& default_host();

// Installs `host` as the default host while it lives. Not meant to be nested across
// threads: create it before any capture runs.
class HostOverride {
 public:
  explicit HostOverride(Host& host);
  ~HostOverride();
  HostOverride(const HostOverride&) = delete;
  HostOverride& operator=(const HostOverride&) = delete;

 private:
  Host* previous_;
};

}  // namespace parlowen::audio::backend

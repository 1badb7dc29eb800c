/*
 * Picks the system-audio source for a recording: it tries the default output device first and
 * turns a failure there into a logged warning and a silent source, so a caller gets a usable
 * object either way.
 */
#include "audio/loopback/loopback.h"

#include "audio/backend.h"
#include "audio/loopback/output_device.h"
#include "audio/loopback/stub.h"
#include "logging.h"

namespace parlowen::audio::loopback {

namespace {
constexpr const char* kTarget = "parlowen_lib::audio::loopback";
}

Result<std::unique_ptr<LoopbackCapture>> create_loopback(std::uint32_t mic_sample_rate) {
  auto source = output_device::OutputDeviceLoopback::create();
  if (source) {
    log::info(kTarget, "System audio loopback initialized via {} ({}Hz, {}ch)", backend::default_host().name(),
              source->sample_rate(), source->channels());
    // Moving the source is possible because its watch callback holds the shared flag, not the
    // object's address.
    return std::make_unique<output_device::OutputDeviceLoopback>(std::move(*source));
  }
  log::warn(kTarget,
            "System audio loopback unavailable ({}), recording mic only. macOS requires 14.6+, Linux requires "
            "PulseAudio/PipeWire.",
            source.error().display());
  return std::make_unique<stub::StubLoopback>(mic_sample_rate);
}

}  // namespace parlowen::audio::loopback

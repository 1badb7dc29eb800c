/*
 * Keeps the process-wide pointer to the host that captures use, and names sample formats for
 * messages. A HostOverride puts its host into the atomic pointer and restores the former one when
 * destroyed, so nested overrides must end in reverse order of creation.
 */
#include "audio/backend.h"

#include <atomic>

namespace parlowen::audio::backend {

namespace {

std::atomic<Host*> g_override{nullptr};

class NoHost final : public Host {
 public:
  std::string name() const override { return "none"; }
  Expected<std::vector<DevicePtr>> devices() override { return std::vector<DevicePtr>{}; }
  DevicePtr default_input_device() override { return nullptr; }
  DevicePtr default_output_device() override { return nullptr; }
};

}  // namespace

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U24:
      return "U24";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "?";
}

Host& default_host() {
  if (Host* h = g_override.load(std::memory_order_acquire)) return *h;
  // Built on the first call that finds no override and kept until exit, so the returned reference
  // does not dangle.
  static NoHost none;
  return none;
}

// Only the address is kept, so the host must outlive this object.
HostOverride::HostOverride(Host& host) : previous_(g_override.exchange(&host, std::memory_order_acq_rel)) {}

HostOverride::~HostOverride() { g_override.store(previous_, std::memory_order_release); }

}  // namespace parlowen::audio::backend

/*
 * Lists the input devices under ids that tell equal names apart, and finds a device again from
 * such an id. Both directions walk the same filtered list in the host's order, so a numbered id
 * means the same device only while that order holds. A lookup that matches nothing falls back to
 * the default input.
 */
#include "audio/devices.h"

#include <charconv>
#include <cstdint>
#include <map>

#include "logging.h"

namespace parlowen::audio::devices {

namespace {

constexpr const char* kTarget = "parlowen_lib::audio::devices";

struct Named {
  backend::DevicePtr device;
  std::string name;
};

// Input devices with a readable name, in the host's order.
std::vector<Named> named_inputs(backend::Host& host) {
  std::vector<Named> out;
  auto all = host.devices();
  // A host that cannot list its devices counts as having none, so listing then succeeds with an
  // empty result.
  if (!all) return out;
  for (auto& d : *all) {
    if (d == nullptr || !d->supports_input()) continue;
    auto name = d->name();
    if (!name) continue;
    out.push_back(Named{d, std::move(*name)});
  }
  return out;
}

// "USB Audio (2)" -> {"USB Audio", 2}; anything else is the whole id with occurrence 1.
std::pair<std::string_view, std::uint64_t> split_occurrence(std::string_view id) {
  if (!id.ends_with(')')) return {id, 1};
  std::string_view body = id.substr(0, id.size() - 1);
  // Searches from the end, so "Mic (A) (2)" splits into "Mic (A)" and 2.
  auto open = body.rfind(" (");
  if (open == std::string_view::npos) return {id, 1};
  std::string_view digits = body.substr(open + 2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return {id, 1};
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing characters, as in "(2x)", or a number too big for 64 bits leave the id whole.
  if (ec != std::errc() || end != digits.data() + digits.size()) return {id, 1};
  return {body.substr(0, open), n};
}

Result<backend::DevicePtr> default_input(backend::Host& host) {
  auto d = host.default_input_device();
  if (d == nullptr) return error::fail(AppError::general("No default input device found"));
  return d;
}

}  // namespace

Result<std::vector<AudioDevice>> list_input_devices() {
  auto inputs = named_inputs(backend::default_host());
  std::map<std::string, std::size_t> total;
  for (const auto& d : inputs) ++total[d.name];

  std::map<std::string, std::size_t> seen;
  std::vector<AudioDevice> out;
  out.reserve(inputs.size());
  for (auto& d : inputs) {
    std::size_t n = ++seen[d.name];
    // Two devices called "USB Audio" get the ids "USB Audio" and "USB Audio (2)". The id is built
    // before the name is moved away below.
    std::string id = (total[d.name] == 1 || n == 1) ? d.name : fmt::format("{} ({})", d.name, n);
    out.push_back(AudioDevice{std::move(id), std::move(d.name), false});
  }
  return out;
}

Result<backend::DevicePtr> get_input_device(std::string_view id) {
  backend::Host& host = backend::default_host();
  if (id.empty() || id == "default") return default_input(host);

  auto [wanted, occurrence] = split_occurrence(id);
  std::uint64_t count = 0;
  for (const auto& d : named_inputs(host)) {
    // The count rises only on equal names, so it follows the numbering of the listing; occurrence
    // 0 matches nothing.
    if (d.name == wanted && ++count == occurrence) return d.device;
  }
  log::warn(kTarget, "Input device '{}' not found, using default", id);
  return default_input(host);
}

}  // namespace parlowen::audio::devices

#pragma once

// The input devices as the windows list them, and the device a stored id stands for.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "audio/backend.h"
#include "error.h"
#include "record.h"

namespace parlowen::audio::devices {

struct AudioDevice {
  // The name, or for the second and later devices of one name "<name> (<n>)".
  std::string id;
  std::string name;
  // Always false: the windows offer the default separately under the id "default".
  bool is_default = false;

  bool operator==(const AudioDevice&) const = default;
};

// Serialised with the keys in this order.
inline nlohmann::ordered_json to_json(const AudioDevice& d) {
  using record::field;
  return record::write(d, field("id", &AudioDevice::id), field("name", &AudioDevice::name),
                       field("is_default", &AudioDevice::is_default));
}

// The input devices in the host's order; a failing enumeration gives an empty list.
Result<std::vector<AudioDevice>> list_input_devices();

// The device for an id of the list; the empty id and "default" mean the default input
// device, and so does an id that matches no device (with a warning).
Result<backend::DevicePtr> get_input_device(std::string_view id);

}  // namespace parlowen::audio::devices

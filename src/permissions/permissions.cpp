/*
 * Gives the setup commands one set of permission calls for every platform and writes the results
 * as JSON. On macOS the calls are passed on to the probes; elsewhere they are answered here
 * without starting a process.
 */
#include "permissions/permissions.h"

#include <fmt/format.h>

#include "permissions/macos.h"
#include "record.h"

namespace parlowen::permissions {

std::string_view name(PermissionState state) {
  switch (state) {
    case PermissionState::Granted:
      return "Granted";
    case PermissionState::Denied:
      return "Denied";
    case PermissionState::NotDetermined:
      return "NotDetermined";
    case PermissionState::Unsupported:
      return "Unsupported";
  }
  // Reached only by a value outside the enum, since the switch covers each named state.
  return "NotDetermined";
}

nlohmann::ordered_json to_json(PermissionState state) { return std::string(name(state)); }

nlohmann::ordered_json to_json(const PermissionStatus& status) {
  using record::field;
  // The order of the fields here is the order of the keys in the JSON.
  return record::write(status, field("microphone", &PermissionStatus::microphone),
                       field("screen_recording", &PermissionStatus::screen_recording));
}

AppError unknown_permission_type(std::string_view permission_type) {
  return AppError::general(fmt::format("Unknown permission type: {}", permission_type));
}

PermissionStatus check_permissions() {
#if defined(__APPLE__)
  return macos::check_permissions();
#else
  return {PermissionState::Unsupported, PermissionState::Unsupported};
#endif
}

Result<bool> request_permission(std::string_view permission_type) {
#if defined(__APPLE__)
  return macos::request_permission(permission_type);
#else
  // Unknown names are refused here too, so a misspelt type fails in the same way on each platform.
  if (permission_type != kMicrophone && permission_type != kScreenRecording) {
    return error::fail(unknown_permission_type(permission_type));
  }
  return true;
#endif
}

}  // namespace parlowen::permissions

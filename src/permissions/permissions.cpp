#include "permissions/permissions.h"

#include <fmt/format.h>

#include "permissions/macos.h"

namespace parlowen::permissions {

std::string_view name(PermissionState state) {
  switch (state) {
    case PermissionState::Granted: return "Granted";
    case PermissionState::Denied: return "Denied";
    case PermissionState::NotDetermined: return "NotDetermined";
    case PermissionState::Unsupported: return "Unsupported";
  }
  return "NotDetermined";
}

namespace {

template <class Json>
void status_to_json(Json& j, const PermissionStatus& status) {
  j = Json::object();
  j["microphone"] = std::string(name(status.microphone));
  j["screen_recording"] = std::string(name(status.screen_recording));
}

}  // namespace

void to_json(nlohmann::json& j, PermissionState state) { j = std::string(name(state)); }
void to_json(nlohmann::ordered_json& j, PermissionState state) { j = std::string(name(state)); }
void to_json(nlohmann::json& j, const PermissionStatus& status) { status_to_json(j, status); }
void to_json(nlohmann::ordered_json& j, const PermissionStatus& status) { status_to_json(j, status); }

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
  if (permission_type != kMicrophone && permission_type != kScreenRecording) {
    return error::fail(unknown_permission_type(permission_type));
  }
  return true;
#endif
}

}  // namespace parlowen::permissions

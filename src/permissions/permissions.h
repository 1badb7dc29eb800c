#pragma once

// Where the recording permissions stand: the result types, and the two
// operations that the setup commands call. Linux has no microphone or screen-capture
// permission system, so on Linux both permissions are `Unsupported` and a request has
// nothing to ask; on macOS the operations are the probes of `permissions::macos`.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "error.h"

namespace parlowen::permissions {

// Where one permission stands, in this order.
enum class PermissionState {
  Granted,
  Denied,
  NotDetermined,
  Unsupported,
};

// The variant's name, which is also its JSON form: "Granted", "Denied", "NotDetermined",
// "Unsupported".
std::string_view name(PermissionState state);

struct PermissionStatus {
  PermissionState microphone = PermissionState::NotDetermined;
  PermissionState screen_recording = PermissionState::NotDetermined;
  bool operator==(const PermissionStatus&) const = default;
};

// JSON: a state is its name as a string; a status is {"microphone": ..., "screen_recording":
// ...} with the keys in that order.
nlohmann::ordered_json to_json(PermissionState state);
nlohmann::ordered_json to_json(const PermissionStatus& status);

// The permission type names a request accepts, compared exactly.
inline constexpr std::string_view kMicrophone = "microphone";
inline constexpr std::string_view kScreenRecording = "screen_recording";

// What the `check_permissions` command answers: `Unsupported` for both on Linux (no probe
// runs); the macOS probes on macOS. Never fails.
PermissionStatus check_permissions();

// What the `request_permission` command answers: "Unknown permission type: {}" (kind General)
// for any text but the two names; on Linux true for either name without starting anything
// (there is nothing to ask: the next check still answers `Unsupported`); on macOS the
// request of `permissions::macos`.
Result<bool> request_permission(std::string_view permission_type);

// The error for a permission type other than the two names.
AppError unknown_permission_type(std::string_view permission_type);

}  // namespace parlowen::permissions

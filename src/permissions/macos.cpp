/*
 * Asks macOS about the recording permissions by running system commands as child processes. A
 * probe captures a script's output and turns its text into a state, while a request only waits for
 * its command to end. Both go through process::spawn, and neither looks at the exit status.
 */
#include "permissions/macos.h"

#include <fmt/format.h>

#include <string>

#include "process.h"
#include "text.h"

namespace parlowen::permissions::macos {

namespace {

process::Command osascript(std::string_view script) {
  return process::Command("osascript", {"-e", std::string(script)});
}

// Runs one probe script; its trimmed output, or nothing when it could not be run.
std::optional<std::string> probe(std::string_view script) {
  // A script that fails without printing gives an empty string here, not nothing;
  // check_permissions() maps both to NotDetermined.
  process::Command cmd = osascript(script);
  cmd.stdout_sink = process::Sink::Capture;
  auto child = process::spawn(std::move(cmd));
  if (!child) return std::nullopt;
  if (!child->wait()) return std::nullopt;
  // The output can be taken only after wait(), which joins the thread that collects it.
  return std::string(text::trim_unicode(text::utf8_lossy(child->take_stdout())));
}

// Runs a request command to its end; the operating system's error text when it cannot be.
std::optional<std::string> run_request(process::Command cmd) {
  // Prefers the plain system error when there is one, so the caller's message does not carry the
  // text of the wrapping error.
  auto failure = [](const AppError& e) { return e.io() ? e.io()->display() : e.display(); };
  auto child = process::spawn(std::move(cmd));
  if (!child) return failure(child.error());
  auto status = child->wait();
  if (!status) return failure(status.error());
  return std::nullopt;
}

}  // namespace

PermissionStatus check_permissions() {
  PermissionStatus status;
  const auto mic = probe(kMicrophoneStatusScript);
  status.microphone = !mic                ? PermissionState::NotDetermined
                      : *mic == "granted" ? PermissionState::Granted
                      : *mic == "denied"  ? PermissionState::Denied
                                          : PermissionState::NotDetermined;
  const auto screen = probe(kScreenRecordingStatusScript);
  // The screen script has no "denied" answer, so a refusal also shows as NotDetermined.
  status.screen_recording = screen && *screen == "granted" ? PermissionState::Granted : PermissionState::NotDetermined;
  return status;
}

Result<bool> request_permission(std::string_view permission_type) {
  if (permission_type == kScreenRecording) {
    // A value in `err` means failure; true only says that the command ran, not that the user
    // granted anything.
    if (auto err = run_request(process::Command("open", {std::string(kScreenRecordingSettingsUrl)}))) {
      return error::fail(AppError::general(fmt::format("Failed to open Screen Recording settings: {}", *err)));
    }
    return true;
  }
  if (permission_type == kMicrophone) {
    if (auto err = run_request(osascript(kMicrophoneRequestScript))) {
      return error::fail(AppError::general(fmt::format("Failed to request microphone permission: {}", *err)));
    }
    return true;
  }
  return error::fail(unknown_permission_type(permission_type));
}

}  // namespace parlowen::permissions::macos

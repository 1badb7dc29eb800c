#include "permissions/macos.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "process.h"
#include "text.h"

namespace parlowen::permissions::macos {

namespace {

// Unicode White_Space, the characters that trimming removes at both ends.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

std::uint32_t code_point(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(s.front()));
    if (n > s.size() || !is_white_space(code_point(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

process::Command osascript(std::string_view script) {
  return process::Command("osascript", {"-e", std::string(script)});
}

// Runs one probe script; its trimmed output, or nothing when it could not be run.
std::optional<std::string> probe(std::string_view script) {
  process::Command cmd = osascript(script);
  cmd.stdout_sink = process::Sink::Capture;
  auto child = process::spawn(std::move(cmd));
  if (!child) return std::nullopt;
  if (!child->wait()) return std::nullopt;
  return std::string(trim(text::utf8_lossy(child->take_stdout())));
}

// Runs a request command to its end; the operating system's error text when it cannot be.
std::optional<std::string> run_request(process::Command cmd) {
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
  status.screen_recording = screen && *screen == "granted" ? PermissionState::Granted : PermissionState::NotDetermined;
  return status;
}

Result<bool> request_permission(std::string_view permission_type) {
  if (permission_type == kScreenRecording) {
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

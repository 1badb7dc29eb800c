#pragma once

// The macOS permission probes. They work through system commands found on
// PATH: small AppleScript programs run with `osascript` (AVFoundation for the microphone,
// CoreGraphics for Screen Recording), and `open` for the Screen Recording list of System
// Settings. Built and tested on every platform (with stand-in commands on Linux); the setup
// commands reach them through `permissions::check_permissions` and
// `permissions::request_permission`, which use them on macOS only.

#include <string_view>

#include "error.h"
#include "permissions/permissions.h"

namespace parlowen::permissions::macos {

// The three scripts, byte for byte: each is handed to `osascript` as the arguments "-e" and
// the script text.
inline constexpr std::string_view kMicrophoneStatusScript =
    "use framework \"AVFoundation\"\n"
    "set authStatus to current application's AVCaptureDevice's authorizationStatusForMediaType:(current "
    "application's AVMediaTypeAudio)\n"
    "if authStatus = 0 then\n"
    "    return \"not_determined\"\n"
    "else if authStatus = 1 then\n"
    "    return \"denied\"\n"
    "else if authStatus = 2 then\n"
    "    return \"denied\"\n"
    "else if authStatus = 3 then\n"
    "    return \"granted\"\n"
    "end if";

inline constexpr std::string_view kScreenRecordingStatusScript =
    "use framework \"CoreGraphics\"\n"
    "set hasAccess to current application's CGPreflightScreenCaptureAccess() as boolean\n"
    "if hasAccess then\n"
    "    return \"granted\"\n"
    "else\n"
    "    return \"not_determined\"\n"
    "end if";

inline constexpr std::string_view kMicrophoneRequestScript =
    "use framework \"AVFoundation\"\n"
    "current application's AVCaptureDevice's requestAccessForMediaType:(current application's "
    "AVMediaTypeAudio) completionHandler:(missing value)";

// The address `open` is given: the Screen Recording list of the Privacy & Security settings.
inline constexpr std::string_view kScreenRecordingSettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// Runs the microphone probe, then the Screen Recording probe, each to its end, and reads
// their trimmed standard output: "granted" is `Granted`, "denied" is `Denied` (microphone
// only), anything else, and a probe that cannot be started, `NotDetermined`. Never fails.
PermissionStatus check_permissions();

// "microphone": runs the microphone request script; "screen_recording": opens the Screen
// Recording settings. Waits for the command and answers true whatever it printed or its
// exit status. Errors (kind General): "Failed to request microphone permission: {}" and
// "Failed to open Screen Recording settings: {}" with the operating system's error text
// when the command cannot be started; "Unknown permission type: {}" for any other text,
// with nothing started.
Result<bool> request_permission(std::string_view permission_type);

}  // namespace parlowen::permissions::macos

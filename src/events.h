#pragma once

// Names of the events the core broadcasts to the windows, and the words their payloads carry.
// ui/src/lib/protocol.js mirrors this file (a UI test compares the two).
namespace parlowen::events {

inline constexpr const char* kRecordingStatus = "recording-status";
inline constexpr const char* kSessionChanged = "session-changed";
inline constexpr const char* kTranscriptionEstimate = "transcription-estimate";
inline constexpr const char* kTranscriptionComplete = "transcription-complete";
inline constexpr const char* kTranscriptionError = "transcription-error";
inline constexpr const char* kSummaryToken = "summary-token";
inline constexpr const char* kSummaryProgress = "summary-progress";
inline constexpr const char* kModelDownloadProgress = "model-download-progress";
inline constexpr const char* kMicTestLevel = "mic-test-level";
// To the calling page only, while plugin:updater|download_and_install runs and before its
// answer: {"event": "Started", "data": {"contentLength": n or null}}, {"event": "Progress",
// "data": {"chunkLength": n}}, {"event": "Finished"}.
inline constexpr const char* kUpdateDownloadProgress = "update-download-progress";

// The `status` of a summary-progress payload.
namespace summary_status {
inline constexpr const char* kGenerating = "generating";
inline constexpr const char* kChunked = "chunked";
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kError = "error";
}  // namespace summary_status

}  // namespace parlowen::events

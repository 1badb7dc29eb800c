#pragma once

// Names of the events the core broadcasts to the windows. The UI mirrors this list.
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

}  // namespace parlowen::events

// The words the core and the windows share: event names (src/events.h, plus the events the
// windows send each other), the summary-progress statuses and the session statuses
// (src/db/sessions.h). A unit test compares this module with those headers.

export const events = Object.freeze({
  recordingStatus: 'recording-status',
  sessionChanged: 'session-changed',
  transcriptionEstimate: 'transcription-estimate',
  transcriptionComplete: 'transcription-complete',
  transcriptionError: 'transcription-error',
  summaryToken: 'summary-token',
  summaryProgress: 'summary-progress',
  modelDownloadProgress: 'model-download-progress',
  micTestLevel: 'mic-test-level',
  // To the page that called plugin:updater|download_and_install, before its answer.
  updateDownloadProgress: 'update-download-progress',
});

// Sent from one window to another, never by the core.
export const windowEvents = Object.freeze({
  setupComplete: 'setup-complete',
  checkUpdate: 'check-update',
});

export const summaryStatus = Object.freeze({
  generating: 'generating',
  chunked: 'chunked',
  complete: 'complete',
  error: 'error',
});

export const sessionStatus = Object.freeze({
  recording: 'recording',
  completed: 'completed',
  transcribing: 'transcribing',
  error: 'error',
});

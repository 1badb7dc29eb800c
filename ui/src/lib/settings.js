// The settings keys and their defaults, as the core seeds them (src/db/settings.h). Every value
// is text; switches are "true" or "false".

export const settingKeys = Object.freeze({
  transcriptionModel: 'transcription_model',
  summarizationModel: 'summarization_model',
  inputDevice: 'input_device',
  recordSystemAudio: 'record_system_audio',
  keepAudioFiles: 'keep_audio_files',
  globalShortcutEnabled: 'global_shortcut_enabled',
  globalShortcutKey: 'global_shortcut_key',
  autoTranscribe: 'auto_transcribe',
  autoSummary: 'auto_summary',
  autoSummaryTemplate: 'auto_summary_template',
  apiEnabled: 'api_enabled',
  apiPort: 'api_port',
  timeFormat: 'time_format',
  setupCompleted: 'setup_completed',
  showRecorderOnStart: 'show_recorder_on_start',
});

export const settingDefaults = Object.freeze({
  [settingKeys.transcriptionModel]: 'whisper-small-en',
  [settingKeys.summarizationModel]: 'qwen3-4b-q4',
  [settingKeys.inputDevice]: 'default',
  [settingKeys.recordSystemAudio]: 'true',
  [settingKeys.keepAudioFiles]: 'true',
  [settingKeys.globalShortcutEnabled]: 'true',
  [settingKeys.globalShortcutKey]: 'CmdOrCtrl+Shift+R',
  [settingKeys.autoTranscribe]: 'true',
  [settingKeys.autoSummary]: 'true',
  [settingKeys.autoSummaryTemplate]: 'general',
  [settingKeys.apiEnabled]: 'false',
  [settingKeys.apiPort]: '9876',
  [settingKeys.timeFormat]: '24h',
  [settingKeys.setupCompleted]: 'false',
  [settingKeys.showRecorderOnStart]: 'true',
});

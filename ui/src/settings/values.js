// What the settings sections take from the `get_settings` map, and the API port rule.
import { settingDefaults, settingKeys as k } from '../lib/settings.js';

const on = (settings, key, initial = true) => (key in settings ? settings[key] === 'true' : initial);
const nonEmpty = (settings, key) => (settings[key] ? settings[key] : settingDefaults[key]);

// Audio: a non-empty `input_device`; the system audio switch on exactly for "true".
export function audioValues(settings = {}) {
  return {
    inputDevice: nonEmpty(settings, k.inputDevice),
    recordSystemAudio: on(settings, k.recordSystemAudio),
  };
}

// General: the switches on exactly for "true", absent ones on; 24-hour time unless "12h";
// the shortcut and the template when not empty.
export function generalValues(settings = {}) {
  return {
    autoTranscribe: on(settings, k.autoTranscribe),
    autoSummary: on(settings, k.autoSummary),
    keepAudioFiles: on(settings, k.keepAudioFiles),
    showRecorderOnStart: on(settings, k.showRecorderOnStart),
    globalShortcutEnabled: on(settings, k.globalShortcutEnabled),
    use24Hour: settings[k.timeFormat] !== '12h',
    shortcut: nonEmpty(settings, k.globalShortcutKey),
    autoSummaryTemplate: nonEmpty(settings, k.autoSummaryTemplate),
  };
}

export const defaultApiPort = Number(settingDefaults[k.apiPort]);

// The port field read as a decimal integer; 9876 when it gives no number or 0.
export function apiPortOf(text) {
  const port = Number.parseInt(String(text ?? '').trim(), 10);
  return Number.isNaN(port) || port === 0 ? defaultApiPort : port;
}


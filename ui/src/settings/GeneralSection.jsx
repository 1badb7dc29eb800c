import { useEffect, useState } from 'preact/hooks';
import { Card, SelectField, ToggleSwitch } from '../components/components.jsx';
import { ShortcutRecorder } from '../components/ShortcutRecorder.jsx';
import { useTemplateController } from '../detail/controllers.js';
import { invoke } from '../lib/bridge.js';
import { failureText, setUse24Hour } from '../lib/format.js';
import { useLive } from '../lib/live.js';
import { settingKeys } from '../lib/settings.js';
import { generalValues } from './values.js';

function Switch({ label, note, checked, onChange, children }) {
  return (
    <div class="settings-switch">
      <ToggleSwitch label={label} checked={checked} onChange={onChange} />
      <p class="settings-note settings-note-indented">{note}</p>
      {children}
    </div>
  );
}

export function GeneralSection() {
  const live = useLive();
  const [values, setValues] = useState(generalValues());
  const { templates, loaded: templatesLoaded } = useTemplateController();
  const [shortcutError, setShortcutError] = useState(null);

  useEffect(() => {
    (async () => {
      try {
        const loaded = generalValues(await invoke('get_settings'));
        if (live.current) setValues(loaded);
      } catch (e) {
        console.error('Failed to load settings:', e);
      }
    })();
  }, []);

  const store = async (key, value) => {
    try {
      await invoke('update_setting', { key, value });
    } catch (e) {
      console.error(`Failed to update ${key}:`, e);
    }
  };

  const reloadShortcut = async () => {
    setShortcutError(null);
    try {
      await invoke('reload_global_shortcut');
    } catch (e) {
      if (live.current) setShortcutError(failureText(e));
    }
  };

  const flip = (field, key, after) => async (on) => {
    setValues((v) => ({ ...v, [field]: on }));
    await store(key, on ? 'true' : 'false');
    await after?.();
  };

  const setTimeFormat = async (on) => {
    setValues((v) => ({ ...v, use24Hour: on }));
    setUse24Hour(on);
    await store(settingKeys.timeFormat, on ? '24h' : '12h');
  };

  const chooseTemplate = async (slug) => {
    setValues((v) => ({ ...v, autoSummaryTemplate: slug }));
    await store(settingKeys.autoSummaryTemplate, slug);
  };

  const recordShortcut = async (accelerator) => {
    setValues((v) => ({ ...v, shortcut: accelerator }));
    await store(settingKeys.globalShortcutKey, accelerator);
    await reloadShortcut();
  };

  const missingTemplate =
    values.autoSummaryTemplate !== '' && templatesLoaded && !templates.some((t) => t.slug === values.autoSummaryTemplate);

  const switches = [
    {
      label: 'Auto-transcribe after recording',
      note: 'Automatically start transcription when a recording is stopped.',
      field: 'autoTranscribe',
      onChange: flip('autoTranscribe', settingKeys.autoTranscribe),
    },
    {
      label: 'Auto-summarize after transcription',
      note: 'Automatically generate a summary after transcription completes.',
      field: 'autoSummary',
      onChange: flip('autoSummary', settingKeys.autoSummary),
      below: values.autoSummary && (
        <div class="settings-indented">
          <SelectField
            label="Template"
            class="template-select"
            options={templates.map((t) => ({ value: t.slug, label: t.name }))}
            value={values.autoSummaryTemplate}
            onChange={(e) => chooseTemplate(e.currentTarget.value)}
          />
          {missingTemplate && <p class="settings-missing">Selected template not found</p>}
        </div>
      ),
    },
    {
      label: 'Keep audio files',
      note: 'When disabled, WAV files are deleted after successful transcription to save disk space.',
      field: 'keepAudioFiles',
      onChange: flip('keepAudioFiles', settingKeys.keepAudioFiles),
    },
    {
      label: '24-hour time',
      note: values.use24Hour
        ? 'Dates shown as day/month/year, times in 24-hour format.'
        : 'Dates shown as month/day/year, times in 12-hour format with AM/PM.',
      field: 'use24Hour',
      onChange: setTimeFormat,
    },
    {
      label: 'Show recorder when recording starts',
      note: 'Automatically open the floating recorder widget when a new recording begins.',
      field: 'showRecorderOnStart',
      onChange: flip('showRecorderOnStart', settingKeys.showRecorderOnStart),
    },
    {
      label: 'Global shortcut',
      note: 'Use a keyboard shortcut to quickly show the recorder overlay.',
      field: 'globalShortcutEnabled',
      onChange: flip('globalShortcutEnabled', settingKeys.globalShortcutEnabled, reloadShortcut),
      below: values.globalShortcutEnabled && (
        <div class="settings-indented">
          <ShortcutRecorder value={values.shortcut} error={shortcutError} onChange={recordShortcut} />
        </div>
      ),
    },
  ];


  return (
    <Card class="settings-section settings-general">
      <h2 class="settings-heading">General</h2>
      <div class="settings-stack">
        {switches.map((sw) => (
          <Switch key={sw.label} label={sw.label} note={sw.note} checked={values[sw.field]} onChange={sw.onChange}>
            {sw.below}
          </Switch>
        ))}
      </div>
    </Card>
  );
}

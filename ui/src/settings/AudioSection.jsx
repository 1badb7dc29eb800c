import { useEffect, useRef, useState } from 'preact/hooks';
import { Mic } from 'lucide-preact';
import { Button, Card, SelectField, ToggleSwitch } from '../components/components.jsx';
import { LevelMeter } from '../components/LevelMeter.jsx';
import { invoke, subscription } from '../lib/bridge.js';
import { events } from '../lib/protocol.js';
import { settingKeys } from '../lib/settings.js';
import { useLive } from '../lib/live.js';
import { audioValues } from './values.js';

export function AudioSection() {
  const live = useLive();
  const [devices, setDevices] = useState([]);
  const [inputDevice, setInputDevice] = useState(audioValues().inputDevice);
  const [systemAudio, setSystemAudio] = useState(true);
  const [testing, setTesting] = useState(false);
  const [level, setLevel] = useState(0);
  const testingNow = useRef(false);
  testingNow.current = testing;

  useEffect(() => {
    (async () => {
      try {
        const list = await invoke('get_audio_devices');
        if (live.current) setDevices(list ?? []);
      } catch (e) {
        console.error('Failed to load audio devices:', e);
      }
    })();
    (async () => {
      try {
        const values = audioValues(await invoke('get_settings'));
        if (!live.current) return;
        setInputDevice(values.inputDevice);
        setSystemAudio(values.recordSystemAudio);
      } catch (e) {
        console.error('Failed to load settings:', e);
      }
    })();
    // Leaving the page ends a running test.
    return () => {
      if (testingNow.current) invoke('stop_mic_test').catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (!testing) return undefined;
    return subscription(events.micTestLevel, ({ payload }) => setLevel(Number(payload) || 0));
  }, [testing]);

  const chooseDevice = async (value) => {
    setInputDevice(value);
    try {
      await invoke('update_setting', { key: settingKeys.inputDevice, value });
    } catch (e) {
      console.error('Failed to update input device:', e);
    }
    if (testingNow.current) {
      try {
        await invoke('start_mic_test', { deviceId: value });
      } catch (e) {
        console.error('Failed to restart mic test:', e);
      }
    }
  };

  const toggleTest = async () => {
    if (testingNow.current) {
      try {
        await invoke('stop_mic_test');
      } catch (e) {
        console.error('Failed to stop mic test:', e);
      }
      if (!live.current) return;
      setTesting(false);
      setLevel(0);
      return;
    }
    try {
      await invoke('start_mic_test', { deviceId: inputDevice });
      if (live.current) setTesting(true);
      else invoke('stop_mic_test').catch(() => {});
    } catch (e) {
      console.error('Failed to start mic test:', e);
    }
  };

  const toggleSystemAudio = async (value) => {
    setSystemAudio(value);
    try {
      await invoke('update_setting', { key: settingKeys.recordSystemAudio, value: value ? 'true' : 'false' });
    } catch (e) {
      console.error('Failed to update system audio setting:', e);
    }
  };

  const options = [{ value: 'default', label: 'System Default' }, ...devices.map((d) => ({ value: d.id, label: d.id }))];
  return (
    <Card class="settings-section settings-audio">
      <h2 class="settings-heading">Audio</h2>
      <div class="settings-stack">
        <SelectField label="Input Device" options={options} value={inputDevice} onChange={(e) => chooseDevice(e.currentTarget.value)} />
        <div class="mic-test-row">
          <Button variant={testing ? 'primary' : 'secondary'} size="sm" icon={<Mic size={14} />} onClick={toggleTest}>
            {testing ? 'Stop Test' : 'Test Microphone'}
          </Button>
          {testing && <LevelMeter level={level} class="mic-test-meter" />}
        </div>
        <div>
          <ToggleSwitch label="Record system audio" checked={systemAudio} onChange={toggleSystemAudio} />
          <p class="settings-note">When enabled, system audio (e.g. meeting participants) will be mixed with your microphone input.</p>
        </div>
      </div>
    </Card>
  );
}

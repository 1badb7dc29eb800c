import { useEffect, useRef, useState } from 'preact/hooks';
import { FolderOpen, RotateCcw } from 'lucide-preact';
import { Button, Card } from '../components/components.jsx';
import { getVersion, invoke, windowByLabel } from '../lib/bridge.js';
import { failureText } from '../lib/format.js';
import { settingKeys } from '../lib/settings.js';
import { useLive } from '../lib/live.js';

export function AboutSection() {
  const live = useLive();
  const [version, setVersion] = useState(null);
  const [logsError, setLogsError] = useState(null);
  const logsBox = useRef(null);

  useEffect(() => {
    getVersion()
      .then((v) => live.current && setVersion(v))
      .catch((e) => console.error('Failed to get version:', e));
  }, []);

  // The setup window is never destroyed (its close request hides it), so it is shown again
  // here; pages have no right to create windows.
  const rerunSetup = async () => {
    try {
      await invoke('update_setting', { key: settingKeys.setupCompleted, value: 'false' });
      const setup = windowByLabel('setup');
      await setup.show();
      await setup.setFocus();
    } catch (e) {
      console.error('Failed to re-run setup:', e);
    }
  };

  // The core logs the failure itself; the page shows it, below the button at the page's foot.
  const openLogs = async () => {
    setLogsError(null);
    try {
      await invoke('open_log_directory');
    } catch (e) {
      if (live.current) setLogsError(failureText(e));
    }
  };
  useEffect(() => {
    if (logsError) logsBox.current?.scrollIntoView({ block: 'nearest' });
  }, [logsError]);

  return (
    <Card class="settings-section settings-about">
      <h2 class="settings-heading">About</h2>
      <p class="about-line">
        Parlowen {version && `v${version}`} — Local-first meeting transcription and summarization.
      </p>
      <div class="about-actions">
        <Button variant="secondary" size="sm" icon={<RotateCcw size={14} />} onClick={rerunSetup}>
          Re-run Setup Wizard
        </Button>
        <Button variant="secondary" size="sm" icon={<FolderOpen size={14} />} onClick={openLogs}>
          Open Logs
        </Button>
      </div>
      {logsError && (
        <div class="settings-error-box" role="alert" ref={logsBox}>
          {logsError}
        </div>
      )}
    </Card>
  );
}

import { useEffect, useState } from 'preact/hooks';
import { RefreshCw } from 'lucide-preact';
import { Button, Card } from '../components/components.jsx';
import { useToast } from '../components/Toasts.jsx';
import { checkUpdate, emitTo, getVersion, windowByLabel } from '../lib/bridge.js';
import { windowEvents } from '../lib/protocol.js';

const UPDATE_WINDOW = 'update';

// The version and the update check; a found update opens the update window, which checks
// again and offers it.
export function UpdatesSection() {
  const showToast = useToast();
  const [version, setVersion] = useState(null);
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    let live = true;
    getVersion()
      .then((v) => live && setVersion(v))
      .catch((e) => console.error('Failed to get version:', e));
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    setChecking(true);
    try {
      const update = await checkUpdate();
      if (update) {
        await emitTo(UPDATE_WINDOW, windowEvents.checkUpdate, {});
        const dialog = windowByLabel(UPDATE_WINDOW);
        await dialog.show();
        await dialog.setFocus();
      } else {
        showToast('success', "You're on the latest version.");
      }
    } catch (e) {
      showToast('error', `Update check failed: ${e}`);
    } finally {
      setChecking(false);
    }
  };

  return (
    <Card class="settings-section settings-updates">
      <h2 class="settings-heading">Updates</h2>
      <p class="updates-version">Current version: {version === null ? '...' : `v${version}`}</p>
      <Button variant="secondary" icon={<RefreshCw size={16} />} loading={checking} onClick={check}>
        Check for updates
      </Button>
    </Card>
  );
}

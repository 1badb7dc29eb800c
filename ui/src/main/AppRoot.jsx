import { useEffect, useRef, useState } from 'preact/hooks';
import { Spinner, TitleBar } from '../components/components.jsx';
import { invoke, subscription } from '../lib/bridge.js';
import { setUse24Hour } from '../lib/format.js';
import { MainShell } from './MainShell.jsx';
import { windowEvents } from '../lib/protocol.js';
import { settingKeys } from '../lib/settings.js';

// The main window: held back until setup is complete, then the main shell.
export function AppRoot() {
  const [loading, setLoading] = useState(true);
  const [pending, setPending] = useState(false);
  const completed = useRef(false);

  useEffect(() => {
    let live = true;
    const stop = subscription(windowEvents.setupComplete, () => {
      completed.current = true;
      setPending(false);
    });
    (async () => {
      try {
        setUse24Hour((await invoke('get_setting', { key: settingKeys.timeFormat })) !== '12h');
      } catch {
        // the flag stays as it is
      }
      let setupPending = false;
      try {
        const status = await invoke('get_setup_status');
        setupPending = !status?.setup_completed;
      } catch (e) {
        console.error('Failed to check setup status:', e);
      }
      if (!live) return;
      // A `setup-complete` that came first outweighs the answer.
      setPending(setupPending && !completed.current);
      setLoading(false);
    })();
    return () => {
      live = false;
      stop();
    };
  }, []);

  if (loading) {
    return (
      <main class="app-center">
        <TitleBar />
        <h1 class="sr-only">Parlowen</h1>
        <Spinner size="lg" />
      </main>
    );
  }
  if (pending) {
    return (
      <main class="app-center">
        <TitleBar />
        <h1 class="gate-heading">Parlowen</h1>
        <p class="gate-text">Please complete the setup wizard to get started.</p>
      </main>
    );
  }
  return <MainShell />;
}

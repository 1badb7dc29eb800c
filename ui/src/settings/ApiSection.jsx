import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, Copy, Globe, RefreshCw } from 'lucide-preact';
import { Button, Card, TextInput, ToggleSwitch } from '../components/components.jsx';
import { invoke, openUrl } from '../lib/bridge.js';
import { failureText } from '../lib/format.js';
import { useLive } from '../lib/live.js';
import { settingDefaults, settingKeys } from '../lib/settings.js';
import { apiPortOf } from './values.js';

const stopped = { enabled: false, port: null, token: null };

export function ApiSection() {
  const live = useLive();
  const [status, setStatus] = useState(stopped);
  const [portText, setPortText] = useState(settingDefaults[settingKeys.apiPort]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef(null);

  useEffect(() => {
    (async () => {
      try {
        const s = await invoke('get_api_status');
        if (live.current) setStatus(s ?? stopped);
      } catch (e) {
        console.error('Failed to get API status:', e);
      }
    })();
    return () => clearTimeout(copiedTimer.current);
  }, []);

  const toggle = async () => {
    setBusy(true);
    setError(null);
    try {
      const next = status.enabled
        ? await invoke('stop_api_server')
        : await invoke('start_api_server', { port: apiPortOf(portText) });
      if (live.current) setStatus(next ?? stopped);
    } catch (e) {
      console.error('Failed to toggle API:', e);
      if (live.current) setError(failureText(e));
    }
    if (live.current) setBusy(false);
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(status.token);
      setCopied(true);
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), 2000);
    } catch (e) {
      // The error only: the token never goes to the console or the log.
      console.error('Failed to copy token:', failureText(e));
    }
  };

  const regenerate = async () => {
    try {
      const token = await invoke('regenerate_api_token');
      if (live.current) setStatus((s) => ({ ...s, token }));
    } catch (e) {
      console.error('Failed to regenerate token:', e);
    }
  };

  const address = status.port != null ? `http://127.0.0.1:${status.port}` : null;
  return (
    <Card class="settings-section settings-api">
      <div class="settings-heading-row">
        <h2 class="settings-heading">Local HTTP API</h2>
        <ToggleSwitch checked={status.enabled} disabled={busy} onChange={toggle} name="Local HTTP API" class="api-switch" />
      </div>
      <div class="settings-stack">
        <p class="settings-note">Enable a local HTTP API for third-party integrations. The API runs on localhost only.</p>
        {error && <div class="settings-error-box">{error}</div>}
        <TextInput
          label="Port"
          type="number"
          class="api-port"
          value={portText}
          disabled={status.enabled}
          onInput={(e) => setPortText(e.currentTarget.value)}
        />
        {status.enabled && address && (
          <p class="api-running">
            <Globe size={14} />
            <span>Running on</span>
            <a
              href={address}
              class="api-address"
              onClick={(e) => {
                e.preventDefault();
                openUrl(address).catch((err) => console.error('Failed to open URL:', err));
              }}
            >
              {address}
            </a>
          </p>
        )}
        {status.enabled && status.token && (
          <div class="api-token">
            <h3 class="settings-subheading">Bearer Token</h3>
            <div class="api-token-row">
              <code class="api-token-text" onClick={(e) => window.getSelection()?.selectAllChildren(e.currentTarget)}>
                {status.token}
              </code>
              <Button variant="ghost" size="sm" class={copied ? 'copied' : undefined} icon={copied ? <Check size={14} /> : <Copy size={14} />} onClick={copy}>
                {copied ? 'Copied' : 'Copy'}
              </Button>
              <Button variant="ghost" size="sm" icon={<RefreshCw size={14} />} onClick={regenerate}>
                Regenerate
              </Button>
            </div>
            <p class="settings-note">
              Include as <code>Authorization: Bearer &lt;token&gt;</code> in API requests.
            </p>
          </div>
        )}
      </div>
    </Card>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { Download, RotateCw } from 'lucide-preact';
import { Button, Progress, TitleBar } from '../components/components.jsx';
import { MarkdownView } from '../components/MarkdownView.jsx';
import { useFitWindow } from '../components/useFitWindow.js';
import { checkUpdate, downloadAndInstall, isMac, relaunch, subscription } from '../lib/bridge.js';
import { windowEvents } from '../lib/protocol.js';
import './update.css';

const WIDTH = 500;
const MIN_HEIGHT = 150;
const MAX_HEIGHT = 420;

// The percent of a download from its progress events, 0 until a total is known.
export function downloadMeter() {
  let total = 0;
  let downloaded = 0;
  let percent = 0;
  return (event) => {
    if (event?.event === 'Started') {
      total = event.data?.contentLength ?? 0;
    } else if (event?.event === 'Progress') {
      downloaded += event.data?.chunkLength ?? 0;
      if (total > 0) percent = Math.round((downloaded / total) * 100);
    } else if (event?.event === 'Finished') {
      percent = 100;
    }
    return percent;
  };
}

const headingOf = {
  idle: 'Checking for Updates',
  checking: 'Checking for Updates',
  available: 'Update Available',
  downloading: 'Update Available',
  ready: 'Update Available',
};

// The page of the `update` window: the window is hidden, never closed, so its state stays
// between showings; `check-update` checks afresh from any state.
export function UpdateDialog() {
  const [state, setState] = useState('idle');
  const [version, setVersion] = useState('');
  const [notes, setNotes] = useState(null);
  const [percent, setPercent] = useState(0);
  const [message, setMessage] = useState('');
  // Each check or download has a number; the answers of an earlier one change nothing.
  const generation = useRef(0);
  const content = useRef(null);
  useFitWindow(content, (height) => ({ width: WIDTH, height: Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, height)) }));

  const fail = (text) => {
    setState('error');
    setMessage(text);
  };

  const check = async () => {
    const id = ++generation.current;
    setState('checking');
    setPercent(0);
    setMessage('');
    try {
      const update = await checkUpdate();
      if (id !== generation.current) return;
      if (update) {
        setVersion(update.version);
        setNotes(update.body ?? null);
        setState('available');
      } else {
        fail('No update available.');
      }
    } catch (e) {
      if (id === generation.current) fail(`Update check failed: ${e}`);
    }
  };

  const install = async () => {
    const id = ++generation.current;
    setState('downloading');
    setPercent(0);
    setMessage('');
    try {
      const update = await checkUpdate();
      if (id !== generation.current) return;
      if (!update) {
        fail('Update is no longer available.');
        return;
      }
      const meter = downloadMeter();
      await downloadAndInstall((event) => {
        if (id === generation.current) setPercent(meter(event));
      });
      if (id === generation.current) setState('ready');
    } catch (e) {
      if (id === generation.current) fail(`Download failed: ${e}`);
    }
  };

  useEffect(() => subscription(windowEvents.checkUpdate, () => check()), []);

  const restart = () => relaunch().catch((e) => console.error('Failed to restart:', e));

  const versionLine = (
    <p class="update-version">
      Version <span class="update-version-number">v{version}</span>
    </p>
  );

  let body;
  switch (state) {
    case 'checking':
      body = <p class="update-text">Checking for updates...</p>;
      break;
    case 'available':
      body = (
        <>
          <p class="update-version">
            Version <span class="update-version-number">v{version}</span> is available.
          </p>
          {notes && (
            <div class="update-notes" role="region" aria-label="Release notes" tabIndex={0}>
              <MarkdownView text={notes} />
            </div>
          )}
          <div class="update-actions">
            <Button icon={<Download size={16} />} onClick={install}>
              Download & Install
            </Button>
          </div>
        </>
      );
      break;
    case 'downloading':
      body = (
        <>
          {versionLine}
          <Progress value={percent} label="Downloading update..." />
        </>
      );
      break;
    case 'ready':
      body = (
        <>
          {versionLine}
          <p class="update-ready">Update installed. Restart to apply.</p>
          <div class="update-actions">
            <Button icon={<RotateCw size={16} />} onClick={restart}>
              Restart Now
            </Button>
          </div>
        </>
      );
      break;
    case 'error':
      body = <p class="update-text update-message">{message}</p>;
      break;
    default:
      body = <p class="update-text">Waiting...</p>;
  }

  // The heading says what the dialog holds: an update only once the check found one.
  const heading = headingOf[state] ?? 'Software Update';
  return (
    <main class="update-page">
      <div class="update-content" ref={content}>
        <TitleBar title={heading} />
        {/* The title bar carries the title on macOS; elsewhere the page shows it. */}
        <h1 class={isMac() ? 'sr-only' : 'update-heading'}>{heading}</h1>
        <div class="update-body" data-state={state}>
          {body}
        </div>
      </div>
    </main>
  );
}

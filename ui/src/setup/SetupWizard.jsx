import { useEffect, useRef, useState } from 'preact/hooks';
import { Button, Card, TitleBar } from '../components/components.jsx';
import { useFitWindow } from '../components/useFitWindow.js';
import { emit, invoke, isMac, subscription, windowByLabel } from '../lib/bridge.js';
import { events, windowEvents } from '../lib/protocol.js';
import { useLive } from '../lib/live.js';
import { settingDefaults, settingKeys } from '../lib/settings.js';
import { DownloadList } from './DownloadList.jsx';
import { ModelPicker } from './ModelPicker.jsx';
import { PermissionsCard } from './PermissionsCard.jsx';
import './setup.css';

// The download item of the engine.
export const ENGINE_ID = 'llama-server';
// The model host a build names unless it is made for a deployment (PARLOWEN_MODEL_HOST's
// default): nothing is served there.
export const PLACEHOLDER_MODEL_HOST = 'models.parlowen.app';
const COUNTDOWN_SECONDS = 5;
const WIDTH = 680;
const MIN_HEIGHT = 300;
// The macOS title bar sits over the content.
const MAC_TITLE_BAR = 28;

const isDone = (item) => item.status === 'complete' || item.status === 'error';

const hostOf = (url) => {
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
};
// Whether the catalogue's files come from the placeholder host.
const namesNoHost = (models) => models.some((m) => hostOf(m.download_url) === PLACEHOLDER_MODEL_HOST);

function modelItem(models, id) {
  const model = models.find((m) => m.id === id);
  return {
    modelId: id,
    displayName: model ? model.display_name : id,
    progress: 0,
    downloadedBytes: 0,
    totalBytes: model?.file_size_bytes ?? null,
    status: 'pending',
  };
}

const engineItem = () => ({
  modelId: ENGINE_ID,
  displayName: 'Inference Engine',
  progress: 0,
  downloadedBytes: 0,
  totalBytes: null,
  status: 'pending',
});

// The page of the `setup` window. Finishing hides the window and brings the page back to
// its start, so that the window can be shown again for another run.
export function SetupWizard() {
  const [round, setRound] = useState(0);
  return <Wizard key={round} onFinished={() => setRound((r) => r + 1)} />;
}

function Wizard({ onFinished }) {
  const mac = isMac();
  const [permissions, setPermissions] = useState({ microphone: 'NotDetermined', screen_recording: 'NotDetermined' });
  const [transcriptionModels, setTranscriptionModels] = useState([]);
  const [summarizationModels, setSummarizationModels] = useState([]);
  const [transcriptionPick, setTranscriptionPick] = useState(settingDefaults[settingKeys.transcriptionModel]);
  const [summarizationPick, setSummarizationPick] = useState(settingDefaults[settingKeys.summarizationModel]);
  const [started, setStarted] = useState(false);
  const [finished, setFinished] = useState(false);
  const [items, setItems] = useState([]);
  const [countdownRunning, setCountdownRunning] = useState(false);
  const [countdown, setCountdown] = useState(COUNTDOWN_SECONDS);

  const live = useLive();
  // Each run (a start, a retry) has a number; the answers of an earlier run change nothing.
  const run = useRef(0);
  const running = useRef(false);
  // The models the current run downloads: a retry selects these, whatever the pickers say now.
  const runPicks = useRef(null);
  const finishing = useRef(false);
  const timer = useRef(null);
  const timers = useRef([]);
  const itemsNow = useRef(items);
  itemsNow.current = items;

  const content = useRef(null);
  useFitWindow(content, (height) => ({ width: WIDTH, height: Math.max(MIN_HEIGHT, height + (mac ? MAC_TITLE_BAR : 0)) }));

  const readPermissions = async () => {
    try {
      const status = await invoke('check_permissions');
      if (live.current) setPermissions(status);
    } catch (e) {
      console.error('Failed to check permissions:', e);
    }
  };

  useEffect(() => {
    (async () => {
      try {
        const transcription = await invoke('get_models_by_type', { modelType: 'transcription' });
        const summarization = await invoke('get_models_by_type', { modelType: 'summarization' });
        if (!live.current) return;
        setTranscriptionModels(transcription ?? []);
        setSummarizationModels(summarization ?? []);
      } catch (e) {
        console.error('Failed to load models:', e);
      }
    })();
    if (mac) readPermissions();
    const stop = subscription(events.modelDownloadProgress, ({ payload }) => {
      setItems((list) =>
        list.map((item) =>
          item.modelId === payload?.model_id && !isDone(item)
            ? {
                ...item,
                progress: payload.progress,
                downloadedBytes: payload.downloaded_bytes,
                totalBytes: payload.total_bytes,
                status: 'downloading',
              }
            : item,
        ),
      );
    });
    return () => {
      stop();
      clearInterval(timer.current);
      timers.current.forEach(clearTimeout);
    };
  }, []);

  const current = (id) => live.current && run.current === id;
  const change = (id, modelId, fields) => {
    if (!current(id)) return;
    setItems((list) => list.map((item) => (item.modelId === modelId ? { ...item, ...fields } : item)));
  };

  // One download; answers null on success, else the failure's text.
  const download = async (id, item) => {
    change(id, item.modelId, { status: 'downloading' });
    try {
      if (item.modelId === ENGINE_ID) await invoke('download_llama_server');
      else await invoke('download_model', { modelId: item.modelId });
      change(id, item.modelId, { status: 'complete', progress: 1 });
      return null;
    } catch (e) {
      return String(e);
    }
  };

  // The items' downloads at the same time; once all have ended, failures become "error".
  // Answers the failures in the items' order, or nothing when the run was left meanwhile.
  const downloadAll = async (id, list) => {
    const failures = await Promise.all(list.map((item) => download(id, item)));
    if (!current(id)) return null;
    setItems((now) =>
      now.map((item) => {
        const i = list.findIndex((x) => x.modelId === item.modelId);
        return i >= 0 && failures[i] !== null ? { ...item, status: 'error', error: failures[i] } : item;
      }),
    );
    setFinished(true);
    return failures;
  };

  const finish = async () => {
    if (finishing.current) return;
    finishing.current = true;
    clearInterval(timer.current);
    timer.current = null;
    try {
      // The core shows the main window as it completes setup: the main page hears first, so
      // that the window comes with the session view, not its gate.
      await emit(windowEvents.setupComplete, {});
      await invoke('complete_setup');
      await windowByLabel().hide();
    } catch (e) {
      console.error('Failed to complete setup:', e);
      finishing.current = false;
      return;
    }
    if (live.current) onFinished();
  };

  const startCountdown = () => {
    let left = COUNTDOWN_SECONDS;
    setCountdown(left);
    setCountdownRunning(true);
    clearInterval(timer.current);
    timer.current = setInterval(() => {
      left -= 1;
      setCountdown(left);
      if (left <= 0) finish();
    }, 1000);
  };

  const selectAndCountDown = async (id, picks) => {
    try {
      await invoke('select_model', { modelId: picks.transcription, modelType: 'transcription' });
      await invoke('select_model', { modelId: picks.summarization, modelType: 'summarization' });
    } catch (e) {
      console.error('Failed to select models:', e);
    }
    if (current(id)) startCountdown();
  };

  const start = async () => {
    if (running.current) return;
    running.current = true;
    const id = ++run.current;
    const picks = { transcription: transcriptionPick, summarization: summarizationPick };
    runPicks.current = picks;
    setStarted(true);
    setFinished(false);
    const list = [modelItem(transcriptionModels, picks.transcription), modelItem(summarizationModels, picks.summarization), engineItem()];
    setItems(list);
    const failures = await downloadAll(id, list);
    running.current = false;
    // The engine may fail: the first summary installs it later.
    if (failures && failures[0] === null && failures[1] === null) await selectAndCountDown(id, picks);
  };

  const retry = async () => {
    if (running.current) return;
    const failed = itemsNow.current.filter((item) => item.status === 'error');
    if (failed.length === 0) return;
    running.current = true;
    const id = ++run.current;
    setFinished(false);
    const again = failed.map((item) => ({ ...item, status: 'pending', error: undefined, progress: 0, downloadedBytes: 0 }));
    setItems((list) => list.map((item) => again.find((a) => a.modelId === item.modelId) ?? item));
    const failures = await downloadAll(id, again);
    running.current = false;
    if (failures && failures.every((f) => f === null)) await selectAndCountDown(id, runPicks.current);
  };

  const changeSelection = () => {
    run.current += 1;
    running.current = false;
    setStarted(false);
    setFinished(false);
    setItems([]);
  };

  const grant = async (type) => {
    try {
      await invoke('request_permission', { permissionType: type });
    } catch (e) {
      console.error('Failed to request permission:', e);
    }
    for (const ms of [1000, 3000, 5000]) timers.current.push(setTimeout(readPermissions, ms));
  };

  let action;
  if (!started) {
    action = (
      <Button size="lg" onClick={start}>
        Download & Get Started
      </Button>
    );
  } else if (countdownRunning) {
    action = (
      <Button size="lg" onClick={finish}>
        Opening in {countdown}...
      </Button>
    );
  } else if (finished) {
    action = (
      <>
        {items.some((item) => item.status === 'error') && (
          <p class="setup-failed">Some downloads failed. You can retry or change your model selection.</p>
        )}
        <div class="setup-buttons">
          <Button size="lg" onClick={retry}>
            Retry Failed Downloads
          </Button>
          <Button size="lg" variant="secondary" onClick={changeSelection}>
            Change Selection
          </Button>
        </div>
      </>
    );
  } else {
    action = (
      <Button size="lg" loading disabled>
        Downloading models...
      </Button>
    );
  }

  return (
    <main class="setup-page">
      <div class="setup-content" ref={content}>
        <TitleBar title="Parlowen Setup" />
        <div class="setup-body">
          <h1 class="setup-heading">Let's get you set up</h1>
          <p class="setup-intro">
            We'll download a couple of AI models to your computer so everything runs locally. This only takes a minute.
          </p>
          {namesNoHost([...transcriptionModels, ...summarizationModels]) && (
            <p class="setup-no-host" role="note">
              This build names no model host, so its downloads cannot succeed: the README's "Deploying" shows how to make a
              build that names one.
            </p>
          )}
          {mac && (
            <Card>
              <PermissionsCard permissions={permissions} onGrant={grant} />
            </Card>
          )}
          <Card class="setup-pickers">
            <ModelPicker
              title="Transcription"
              description="Converts speech to text"
              models={transcriptionModels}
              value={transcriptionPick}
              onChange={setTranscriptionPick}
            />
            <ModelPicker
              title="Summarization"
              description="Generates meeting summaries"
              models={summarizationModels}
              value={summarizationPick}
              onChange={setSummarizationPick}
            />
          </Card>
          {started && (
            <Card>
              <DownloadList items={items} />
            </Card>
          )}
          <div class="setup-actions">{action}</div>
        </div>
      </div>
    </main>
  );
}

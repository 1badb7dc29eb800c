import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Download, Loader, Trash2 } from 'lucide-preact';
import { Badge, Button, Card, Progress } from '../components/components.jsx';
import { invoke, subscription } from '../lib/bridge.js';
import { failureText, formatSize, parseMetadata } from '../lib/format.js';
import { events } from '../lib/protocol.js';
import { useLive } from '../lib/live.js';

// The engine's downloads report under this model id.
export const engineId = 'llama-server';

function ModelRow({ model, download, started, failure, onUse, onDelete, onDownload }) {
  const meta = parseMetadata(model.metadata);
  const downloading = started || Boolean(download) || model.status === 'downloading';
  let actions = null;
  if (model.status === 'ready') {
    actions = (
      <>
        {!model.is_selected && (
          <Button variant="ghost" size="sm" onClick={onUse}>
            Use
          </Button>
        )}
        <Button variant="ghost" size="sm" class="model-delete" icon={<Trash2 size={14} />} onClick={onDelete}>
          Delete
        </Button>
      </>
    );
  } else if (model.status === 'available' || model.status === 'error') {
    actions = (
      <Button
        variant="secondary"
        size="sm"
        disabled={downloading}
        icon={downloading ? <Loader size={14} class="spin" /> : <Download size={14} />}
        onClick={onDownload}
      >
        {downloading ? 'Downloading' : 'Download'}
      </Button>
    );
  }
  return (
    <div class="model-row" data-model={model.id}>
      <div class="model-row-main">
        <div class="model-row-title">
          <span class="model-name">{model.display_name}</span>
          <span class="model-size">{formatSize(model.file_size_bytes)}</span>
          {model.is_selected && <Badge variant="success">Active</Badge>}
        </div>
        {meta.description && <p class="model-description">{meta.description}</p>}
        {download && <Progress value={(download.progress ?? 0) * 100} class="model-progress" />}
        {failure && (
          <div class="settings-error-box model-error" role="alert">
            {failure}
          </div>
        )}
      </div>
      <div class="model-row-actions">{actions}</div>
    </div>
  );
}

// "Transcription Models", "Summarization Models" and "Inference Engine".
export function ModelSections() {
  const live = useLive();
  const [models, setModels] = useState([]);
  const [downloads, setDownloads] = useState({});
  const [engineInstalled, setEngineInstalled] = useState(null);
  const [engineDownloading, setEngineDownloading] = useState(false);
  const [engineError, setEngineError] = useState(null);
  // Downloads started here whose answer has not come yet, and those answered: a progress
  // event still on its way when the answer came must not bring the bar back.
  const [started, setStarted] = useState(() => new Set());
  const answered = useRef(new Set());
  // The last failed download of each model, by id, until it is tried again.
  const [failures, setFailures] = useState({});

  const loadModels = useCallback(async () => {
    try {
      const list = await invoke('get_models');
      if (live.current) setModels(list ?? []);
    } catch (e) {
      console.error('Failed to load models:', e);
    }
  }, []);

  const dropDownload = (id) =>
    setDownloads((all) => {
      if (!(id in all)) return all;
      const { [id]: _gone, ...rest } = all;
      return rest;
    });

  useEffect(() => {
    loadModels();
    // Asking for the engine installs a missing one; its progress is not shown for this call.
    (async () => {
      try {
        await invoke('download_llama_server');
        if (live.current) {
          setEngineInstalled(true);
          dropDownload(engineId);
        }
      } catch {
        if (live.current) setEngineInstalled(false);
      }
    })();
    return subscription(events.modelDownloadProgress, ({ payload }) => {
      if (!payload?.model_id || answered.current.has(payload.model_id)) return;
      setDownloads((all) => ({
        ...all,
        [payload.model_id]: {
          progress: payload.progress,
          downloadedBytes: payload.downloaded_bytes,
          totalBytes: payload.total_bytes,
        },
      }));
    });
  }, [loadModels]);

  const run = (line, work) => async () => {
    try {
      await work();
    } catch (e) {
      console.error(line, e);
    }
    if (live.current) await loadModels();
  };

  const download = async (id) => {
    answered.current.delete(id);
    setStarted((s) => new Set(s).add(id));
    setFailures(({ [id]: _was, ...rest }) => rest);
    let failure = null;
    try {
      await invoke('download_model', { modelId: id });
    } catch (e) {
      console.error('Failed to download model:', e);
      failure = failureText(e);
    }
    if (!live.current) return;
    if (failure !== null) setFailures((all) => ({ ...all, [id]: failure }));
    answered.current.add(id);
    setStarted((s) => {
      const rest = new Set(s);
      rest.delete(id);
      return rest;
    });
    dropDownload(id);
    await loadModels();
  };

  const downloadEngine = async () => {
    setEngineDownloading(true);
    setEngineError(null);
    answered.current.delete(engineId);
    try {
      await invoke('download_llama_server', { force: engineInstalled === true });
      if (live.current) {
        setEngineInstalled(true);
        answered.current.add(engineId);
        dropDownload(engineId);
      }
    } catch (e) {
      console.error('Failed to download llama-server:', e);
      if (live.current) setEngineError(failureText(e));
    }
    if (live.current) setEngineDownloading(false);
  };

  const list = (type) =>
    models
      .filter((m) => m.model_type === type)
      .map((m) => (
        <ModelRow
          key={m.id}
          model={m}
          download={downloads[m.id]}
          started={started.has(m.id)}
          failure={failures[m.id] ?? null}
          onUse={run('Failed to select model:', () => invoke('select_model', { modelId: m.id, modelType: m.model_type }))}
          onDelete={run('Failed to delete model:', () => invoke('delete_model', { modelId: m.id }))}
          onDownload={() => download(m.id)}
        />
      ));

  const engineProgress = engineDownloading ? downloads[engineId] : null;
  return (
    <>
      <Card class="settings-section settings-transcription-models">
        <h2 class="settings-heading">Transcription Models</h2>
        <div class="model-list">{list('transcription')}</div>
      </Card>
      <Card class="settings-section settings-summarization-models">
        <h2 class="settings-heading">Summarization Models</h2>
        <div class="model-list">{list('summarization')}</div>
      </Card>
      <Card class="settings-section settings-engine">
        <h2 class="settings-heading">Inference Engine</h2>
        <p class="settings-note">llama-server runs summarization models in a separate process for stability.</p>
        <div class="model-row">
          <div class="model-row-main">
            <div class="model-row-title">
              <span class="model-name">llama-server</span>
              {engineInstalled === true && <Badge variant="success">Installed</Badge>}
              {engineInstalled === false && <Badge>Not installed</Badge>}
            </div>
            {engineProgress && <Progress value={(engineProgress.progress ?? 0) * 100} class="model-progress" />}
          </div>
          <div class="model-row-actions">
            <Button variant="secondary" size="sm" icon={<Download size={14} />} disabled={engineDownloading} onClick={downloadEngine}>
              {engineInstalled === true ? 'Re-download' : 'Download'}
            </Button>
          </div>
        </div>
        {engineError && (
          <div class="settings-error-box" role="alert">
            {engineError}
          </div>
        )}
      </Card>
    </>
  );
}

import { Check } from 'lucide-preact';
import { Progress, Spinner } from '../components/components.jsx';
import { formatBytes } from './format.js';

function Status({ item }) {
  switch (item.status) {
    case 'complete':
      return (
        <span class="download-status download-complete">
          <Check size={14} /> Complete
        </span>
      );
    case 'error':
      return <span class="download-status download-error">Error</span>;
    case 'downloading':
      return (
        <span class="download-status download-bytes">
          <Spinner size="sm" />
          {formatBytes(item.downloadedBytes)}
          {item.totalBytes !== null && item.totalBytes !== undefined && ` / ${formatBytes(item.totalBytes)}`}
        </span>
      );
    default:
      return <span class="download-status download-waiting">Waiting...</span>;
  }
}

export function DownloadList({ items }) {
  return (
    <div class="download-list">
      <h2 class="setup-card-heading">Downloading models...</h2>
      {items.map((item) => (
        <div key={item.modelId} class={`download-item download-item-${item.status}`} data-model-id={item.modelId}>
          <div class="download-row">
            <span class="download-name">{item.displayName}</span>
            <Status item={item} />
          </div>
          {item.status === 'downloading' && <Progress value={item.progress * 100} />}
          {item.status === 'complete' && <Progress value={100} />}
          {item.status === 'error' && <p class="download-error-text">{item.error}</p>}
        </div>
      ))}
    </div>
  );
}

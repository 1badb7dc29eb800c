import { X } from 'lucide-preact';
import { windowByLabel } from '../lib/bridge.js';
import { RecordingControls } from './RecordingControls.jsx';

// Dragging the pill (not its buttons) moves the window.
function startDrag(event) {
  if (event.button !== 0 || event.target.closest('button')) return;
  windowByLabel().startDragging().catch(() => {});
}

export function RecorderOverlay() {
  return (
    <main class="overlay">
      <h1 class="sr-only">Recorder</h1>
      <div class="pill" onMouseDown={startDrag}>
        <RecordingControls />
        <button
          type="button"
          class="pill-close"
          title="Close"
          aria-label="Close"
          onClick={() => windowByLabel().hide().catch((e) => console.error('Failed to hide the recorder:', e))}
        >
          <X size={12} />
        </button>
      </div>
    </main>
  );
}

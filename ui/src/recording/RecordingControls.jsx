import { Pause, Play, Square, Trash2 } from 'lucide-preact';
import { Badge, IconButton } from '../components/components.jsx';
import { formatDuration } from '../lib/format.js';
import { useRecordingController } from './RecordingController.js';

// Four bars that move while there is sound.
export function AudioWaveIndicator({ level }) {
  const sound = level > 0.01;
  return (
    <span class={sound ? 'wave wave-active' : 'wave'} aria-hidden="true">
      {[0, 1, 2, 3].map((i) => (
        <span
          key={i}
          class="wave-bar"
          style={sound ? { animationDuration: `${350 + (i % 2 ? 150 : 0)}ms`, animationDelay: `${i * 120}ms` } : undefined}
        />
      ))}
    </span>
  );
}

export function RecordingControls({ compact = false }) {
  const rec = useRecordingController();
  if (!rec.isRecording) {
    return (
      <button type="button" class="start-recording" onClick={rec.startRecording}>
        <span class="start-dot" />
        Start Recording
      </button>
    );
  }
  return (
    <div class={compact ? 'recording-row recording-row-compact' : 'recording-row'}>
      <Badge variant="recording" class="rec-badge">
        <span class={rec.isPaused ? 'rec-dot' : 'rec-dot rec-dot-pulse'} />
        {rec.isPaused ? 'Paused' : 'REC'}
      </Badge>
      <span class="rec-timer">{formatDuration(rec.durationSeconds)}</span>
      {!compact && <AudioWaveIndicator level={rec.isPaused ? 0 : rec.audioLevel} />}
      <span class="rec-buttons">
        <IconButton liveTooltip icon={Trash2} size="sm" tooltip="Discard recording" class="rec-discard" onClick={rec.cancelRecording} />
        {rec.isPaused ? (
          <IconButton liveTooltip icon={Play} size="sm" tooltip="Resume" onClick={rec.resumeRecording} />
        ) : (
          <IconButton liveTooltip icon={Pause} size="sm" tooltip="Pause" onClick={rec.pauseRecording} />
        )}
        <IconButton liveTooltip icon={Square} size="sm" tooltip="Stop recording" class="rec-stop" onClick={rec.stopRecording} />
      </span>
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { ChevronDown, CircleAlert, CircleCheck, X } from 'lucide-preact';
import { IconButton, Spinner } from '../components/components.jsx';
import { MarkdownView } from '../components/MarkdownView.jsx';
import { useActivityStore } from '../lib/stores.jsx';
import './activity.css';

const LEAVING_MS = 300;
const removalDelay = { complete: 3000, error: 5000 };

// A finished card says what ended, not what was under way (its id's prefix names the job).
const endedLabels = {
  transcribe: { complete: 'Transcription complete', error: 'Transcription failed' },
  summary: { complete: 'Summary complete', error: 'Summary failed' },
};
export const cardLabel = (a) => (a.status === 'running' ? a.label : (endedLabels[a.id.split('-')[0]]?.[a.status] ?? a.label));

export function ActivityCard({ activity, onRemove }) {
  const [expanded, setExpanded] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const removal = useRef(null);
  const leave = useRef(null);
  const region = useRef(null);
  const running = activity.status === 'running';
  const label = cardLabel(activity);
  // The text of a running card grows token by token; collapsed, it is hidden, so it is drawn
  // only while the card is expanded (a card that collapses keeps what it showed). A finished
  // card's text no longer changes.
  const shown = useRef('');
  if (expanded || !running) shown.current = activity.detail;

  const startLeaving = () => {
    setLeaving(true);
    clearTimeout(leave.current);
    leave.current = setTimeout(() => onRemove(activity.id), LEAVING_MS);
  };

  // A change of the entry or of the expansion cancels what was pending, a restarted card's
  // leaving included; a finished, collapsed card then leaves after its delay.
  useEffect(() => {
    clearTimeout(removal.current);
    clearTimeout(leave.current);
    setLeaving(false);
    if (!running && !expanded) removal.current = setTimeout(startLeaving, removalDelay[activity.status] ?? 3000);
    return () => {
      clearTimeout(removal.current);
      clearTimeout(leave.current);
    };
  }, [activity, expanded]);

  // Streamed text stays in view.
  useEffect(() => {
    if (expanded && region.current) region.current.scrollTop = region.current.scrollHeight;
  }, [expanded, activity.detail]);

  const close = (event) => {
    event.stopPropagation();
    clearTimeout(removal.current);
    startLeaving();
  };

  return (
    <div
      class={`activity-card activity-${activity.status}${expanded ? ' activity-expanded' : ''}${leaving ? ' activity-leaving' : ''}`}
      data-activity-id={activity.id}
    >
      <div class="activity-header" onClick={() => setExpanded((e) => !e)}>
        <span class="activity-icon">
          {running && <Spinner size="sm" />}
          {activity.status === 'complete' && <CircleCheck size={16} class="activity-ok" />}
          {activity.status === 'error' && <CircleAlert size={16} class="activity-failed" />}
        </span>
        <span class="activity-text">
          <span class="activity-label">{label}</span>
          {running && activity.estimate && <span class="activity-estimate">{activity.estimate}</span>}
        </span>
        {!running && expanded && (
          <IconButton icon={X} tooltip="Close" size="sm" class="activity-close" onClick={close} />
        )}
        {/* The header's toggle for the keyboard; a click anywhere on the header does the same. */}
        <button
          type="button"
          class="activity-toggle"
          aria-label="Details"
          aria-expanded={expanded ? 'true' : 'false'}
          onClick={(e) => {
            e.stopPropagation();
            setExpanded((x) => !x);
          }}
        >
          <ChevronDown size={16} class="activity-chevron" />
        </button>
      </div>
      <div class="activity-detail">
        {activity.detail && (
          // Scrolls once its text is long: in the tab order while the card is open.
          <div
            class="activity-region"
            ref={region}
            role="region"
            aria-label={label}
            tabIndex={expanded ? 0 : -1}
          >
            <MarkdownView text={shown.current} streaming />
          </div>
        )}
      </div>
    </div>
  );
}

// The cards of the running, finished and failed jobs, oldest at the top.
export function ActivityPanel() {
  const [{ activities }, store] = useActivityStore();
  if (activities.length === 0) return null;
  return (
    <aside class="activity-panel" aria-label="Activity">
      {activities.map((a) => (
        <ActivityCard key={a.id} activity={a} onRemove={store.removeActivity} />
      ))}
    </aside>
  );
}

import { useEffect } from 'preact/hooks';
import { subscription } from '../lib/bridge.js';
import { useActivityStore, useAppStore } from '../lib/stores.jsx';
import { formatEstimate } from './estimate.js';

export const transcribeCard = (sessionId) => `transcribe-${sessionId}`;
export const summaryCard = (sessionId) => `summary-${sessionId}`;

// The cards the core's events start, fill and end. They live as long as the main shell, so a
// job that ends while another view is shown still ends its card.
export function ActivityEvents({ children }) {
  const [, app] = useAppStore();
  const [, activity] = useActivityStore();
  useEffect(() => {
    const selected = (id) => id !== null && id !== undefined && id === app.get().selectedSessionId;
    const stops = [
      subscription('transcription-estimate', ({ payload }) => {
        const id = transcribeCard(payload.session_id);
        activity.startActivity(id, 'Transcribing audio...');
        activity.setEstimate(id, formatEstimate(payload.estimate_ms, payload.based_on_history));
      }),
      subscription('transcription-complete', ({ payload }) => activity.completeActivity(transcribeCard(payload))),
      subscription('transcription-error', ({ payload }) =>
        activity.failActivity(transcribeCard(payload.session_id), String(payload.error ?? '')),
      ),
      subscription('summary-progress', ({ payload }) => {
        if (!selected(payload.session_id)) return;
        const id = summaryCard(payload.session_id);
        const { status, detail } = payload;
        if ((status === 'chunked' || status === 'generating') && detail) activity.startActivity(id, detail);
        else if (status === 'complete') activity.completeActivity(id);
        else if (status === 'error') activity.failActivity(id, 'Summary generation failed');
      }),
      subscription('summary-token', ({ payload }) => {
        if (selected(payload.session_id)) activity.appendDetail(summaryCard(payload.session_id), payload.token ?? '');
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [app, activity]);
  return children;
}

import { useEffect } from 'preact/hooks';
import { subscription } from '../lib/bridge.js';
import { useActivityStore, useAppStore } from '../lib/stores.jsx';
import { formatEstimate } from './estimate.js';
import { events, summaryStatus } from '../lib/protocol.js';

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
      subscription(events.transcriptionEstimate, ({ payload }) => {
        const id = transcribeCard(payload.session_id);
        activity.startActivity(id, 'Transcribing audio...');
        activity.setEstimate(id, formatEstimate(payload.estimate_ms, payload.based_on_history));
      }),
      subscription(events.transcriptionComplete, ({ payload }) => activity.completeActivity(transcribeCard(payload))),
      subscription(events.transcriptionError, ({ payload }) =>
        activity.failActivity(transcribeCard(payload.session_id), String(payload.error ?? '')),
      ),
      subscription(events.summaryProgress, ({ payload }) => {
        if (!selected(payload.session_id)) return;
        const id = summaryCard(payload.session_id);
        const { status, detail } = payload;
        const running = status === summaryStatus.chunked || status === summaryStatus.generating;
        if (running && detail) activity.startActivity(id, detail);
        else if (status === summaryStatus.complete) activity.completeActivity(id);
        else if (status === summaryStatus.error) activity.failActivity(id, 'Summary generation failed');
      }),
      // Tokens come one by one, hundreds a second: the card takes them once per frame.
      subscription(events.summaryToken, ({ payload }) => {
        if (selected(payload.session_id)) activity.queueDetail(summaryCard(payload.session_id), payload.token ?? '');
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [app, activity]);
  return children;
}

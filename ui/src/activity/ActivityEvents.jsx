import { useEffect } from 'preact/hooks';
import { subscription } from '../lib/bridge.js';
import { jobs, useActivityStore, useAppStore } from '../lib/stores.jsx';
import { formatEstimate } from './estimate.js';
import { events, summaryStatus } from '../lib/protocol.js';

export const transcribeCard = (sessionId) => `transcribe-${sessionId}`;
export const summaryCard = (sessionId) => `summary-${sessionId}`;

// The cards the core's events start, fill and end, and the failures of the sessions' jobs
// (automatic ones included) that the detail view shows. They live as long as the main shell,
// so a job that ends while another view is shown still ends its card and keeps its failure.
export function ActivityEvents({ children }) {
  const [, app] = useAppStore();
  const [, activity] = useActivityStore();
  useEffect(() => {
    const selected = (id) => id !== null && id !== undefined && id === app.get().selectedSessionId;
    const stops = [
      subscription(events.transcriptionEstimate, ({ payload }) => {
        activity.setFailure(payload.session_id, jobs.transcription, null);
        const id = transcribeCard(payload.session_id);
        activity.startActivity(id, 'Transcribing audio...');
        activity.setEstimate(id, formatEstimate(payload.estimate_ms, payload.based_on_history));
      }),
      subscription(events.transcriptionComplete, ({ payload }) => {
        activity.setFailure(payload, jobs.transcription, null);
        activity.completeActivity(transcribeCard(payload));
      }),
      subscription(events.transcriptionError, ({ payload }) => {
        const text = String(payload.error ?? '');
        activity.setFailure(payload.session_id, jobs.transcription, text);
        activity.failActivity(transcribeCard(payload.session_id), text);
      }),
      subscription(events.summaryProgress, ({ payload }) => {
        const { status, detail } = payload;
        const running = status === summaryStatus.chunked || status === summaryStatus.generating;
        // An error with a text is the automatic summary's; one without precedes the answer
        // of the command that failed, which brings its text.
        if (running || status === summaryStatus.complete) activity.setFailure(payload.session_id, jobs.summary, null);
        else if (status === summaryStatus.error && detail) activity.setFailure(payload.session_id, jobs.summary, String(detail));
        if (!selected(payload.session_id)) return;
        const id = summaryCard(payload.session_id);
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

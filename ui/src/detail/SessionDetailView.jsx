import { useEffect, useRef, useState } from 'preact/hooks';
import { CircleAlert, FileText, Mic, RotateCw, Sparkles, Trash2 } from 'lucide-preact';
import { Badge, Button, Card, CopyButton, EmptyState, IconButton, SelectField } from '../components/components.jsx';
import { MarkdownView } from '../components/MarkdownView.jsx';
import { formatDateTime, formatDuration, formatSegmentTime } from '../lib/format.js';
import { useAppStore } from '../lib/stores.jsx';
import { useLoadSessions } from '../main/SessionListSync.jsx';
import { AudioPlayerBar } from './AudioPlayerBar.jsx';
import { useSessionFailures, useSummaryController, useTemplateController, useTranscriptController } from './controllers.js';
import { SegmentList } from './SegmentList.jsx';
import { sessionStatus } from '../lib/protocol.js';
import './detail.css';

const badgeVariants = {
  [sessionStatus.completed]: 'success',
  [sessionStatus.recording]: 'recording',
  [sessionStatus.transcribing]: 'warning',
  [sessionStatus.error]: 'danger',
};
export const statusBadge = (status) => badgeVariants[status] ?? 'default';

// One "[m:ss] text" line per segment.
export const transcriptText = (segments) =>
  segments.map((s) => `[${formatSegmentTime(s.start_time_ms)}] ${s.text}`).join('\n');

const finished = (status) => status === sessionStatus.completed || status === sessionStatus.error;

// A job's latest failure.
function ErrorCard({ text }) {
  return (
    <Card class="detail-error">
      <div class="detail-error-head">
        <CircleAlert size={16} />
        <span>Error</span>
      </div>
      <p class="detail-error-text">{text}</p>
    </Card>
  );
}

function TranscriptBlock({ session, transcript, loadSessions, player }) {
  const { segments, isTranscribing } = transcript;
  // Without its recording a session cannot be transcribed (again).
  const offered = finished(session.status) && Boolean(session.audio_file_path);
  const run = async () => {
    await transcript.transcribe();
    loadSessions();
  };
  if (segments.length > 0) {
    return (
      <Card class="detail-block">
        <div class="block-head">
          <h2 class="block-title">Transcript</h2>
          <div class="block-actions">
            <CopyButton text={transcriptText(segments)} />
            {offered && (
              <Button variant="ghost" size="sm" icon={<RotateCw size={14} />} loading={isTranscribing} onClick={run}>
                Re-transcribe
              </Button>
            )}
          </div>
        </div>
        <SegmentList
          key={session.id}
          segments={segments}
          positionMs={player.positionMs}
          playing={player.playing}
          onSeek={player.ready ? player.seek : null}
        />
      </Card>
    );
  }
  if (offered && !isTranscribing) {
    return (
      <Card class="detail-block">
        <EmptyState
          icon={FileText}
          title="No transcript yet"
          description="Transcribe this recording to see the text here."
          action={
            <Button icon={<FileText size={16} />} onClick={run}>
              Transcribe
            </Button>
          }
        />
      </Card>
    );
  }
  if (session.status === sessionStatus.recording) {
    return (
      <Card class="detail-block detail-note">
        Recording in progress. Transcript will be available after the recording is stopped.
      </Card>
    );
  }
  if (isTranscribing) return null;
  return <Card class="detail-block detail-note">No transcript available.</Card>;
}

function SummaryBlock({ summary, failure, templates, chosen, setChosen }) {
  const options = [{ value: '', label: 'Select template...' }, ...templates.map((t) => ({ value: String(t.id), label: t.name }))];
  return (
    <Card class="detail-block">
      <h2 class="block-title">Summary</h2>
      <div class="summary-controls">
        <SelectField
          class="summary-template"
          aria-label="Template"
          options={options}
          value={chosen}
          onChange={(e) => setChosen(e.currentTarget.value)}
        />
        <Button
          size="sm"
          icon={<Sparkles size={14} />}
          disabled={!chosen}
          loading={summary.isGenerating}
          onClick={() => summary.generate(Number(chosen))}
        >
          Generate
        </Button>
      </div>
      {failure && <ErrorCard text={failure} />}
      {summary.summaries.map((s) => (
        <div class="summary-box" key={s.id} data-summary-id={s.id}>
          <div class="summary-head">
            <span class="summary-name">
              {s.template_name}
              {s.model_used ? ` · ${s.model_used}` : ''}
            </span>
            <CopyButton text={s.content} />
            <IconButton liveTooltip icon={Trash2} tooltip="Delete summary" size="sm" onClick={() => summary.deleteSummary(s.id)} />
          </div>
          <MarkdownView text={s.content} />
        </div>
      ))}
      {summary.summaries.length === 0 && !summary.isGenerating && (
        <p class="detail-note">No summaries yet. Select a template and click Generate.</p>
      )}
    </Card>
  );
}

// The selected session: header, player, transcript and summaries.
export function SessionDetailView() {
  const [app] = useAppStore();
  const selectedId = app.selectedSessionId;
  const sessions = app.sessions;
  const session = selectedId === null ? null : sessions.find((s) => s.id === selectedId);
  const loadSessions = useLoadSessions();
  const transcript = useTranscriptController(selectedId);
  const summary = useSummaryController(selectedId);
  const { templates } = useTemplateController();
  const [chosen, setChosen] = useState('');
  const [positionMs, setPositionMs] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [ready, setReady] = useState(false);
  const control = useRef(null);

  useEffect(() => {
    setPositionMs(0);
    setPlaying(false);
    setReady(false);
  }, [selectedId]);

  // Each job's latest failure, shown once: in its error card (no toast, its card leaves).
  const failures = useSessionFailures(selectedId);

  if ((selectedId === null || selectedId === undefined) && !app.isLoadingSessions && sessions.length === 0) {
    return (
      <EmptyState
        class="detail-empty"
        heading
        icon={Mic}
        title="Record a meeting"
        description="Start a recording in the sidebar to see its transcript and summary here."
      />
    );
  }
  if (selectedId === null || selectedId === undefined) {
    return (
      <EmptyState
        class="detail-empty"
        heading
        icon={Mic}
        title="Select a session"
        description="Choose a recording from the sidebar to view its transcript and summary."
      />
    );
  }
  if (!session) {
    return (
      <EmptyState class="detail-empty" heading icon={Mic} title="Session not found" description="The selected session could not be found." />
    );
  }

  const player = { positionMs, playing, ready, seek: (ms) => control.current?.seekAndPlay(ms) };
  const hasDuration = session.duration_seconds !== null && session.duration_seconds !== undefined;
  // The summary's failure stands in its block, where the summary would be.
  const summaryShown = transcript.segments.length > 0;
  return (
    <div class="detail">
      <header class="detail-header">
        <div class="detail-heading">
          <h1 class="detail-title">{session.title}</h1>
          <p class="detail-meta">
            {formatDateTime(session.created_at)}
            {hasDuration ? ` · ${formatDuration(session.duration_seconds)}` : ''}
          </p>
        </div>
        <Badge variant={statusBadge(session.status)}>{session.status}</Badge>
      </header>
      {failures.transcription && <ErrorCard text={failures.transcription} />}
      {failures.summary && !summaryShown && <ErrorCard text={failures.summary} />}
      {session.audio_file_path && (
        <AudioPlayerBar
          sessionId={session.id}
          control={control}
          onPosition={setPositionMs}
          onPlaying={setPlaying}
          onReady={setReady}
          onDeleted={loadSessions}
        />
      )}
      <TranscriptBlock session={session} transcript={transcript} loadSessions={loadSessions} player={player} />
      {summaryShown && (
        <SummaryBlock summary={summary} failure={failures.summary} templates={templates} chosen={chosen} setChosen={setChosen} />
      )}
    </div>
  );
}

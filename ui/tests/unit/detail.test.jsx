import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { ToastProvider } from '../../src/components/Toasts.jsx';
import { statusBadge } from '../../src/detail/SessionDetailView.jsx';
import { SegmentList } from '../../src/detail/SegmentList.jsx';
import { useTemplateController } from '../../src/detail/controllers.js';
import { MainShell } from '../../src/main/MainShell.jsx';
import { createActivityStore, createAppStore, StoresProvider } from '../../src/lib/stores.jsx';
import { deferred, installCore, nextFrame, settle } from './core.js';

const zone = process.env.TZ;
let errors;
let warnings;
beforeEach(() => {
  process.env.TZ = 'UTC';
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  process.env.TZ = zone;
  errors.mockRestore();
  warnings.mockRestore();
  vi.useRealTimers();
});
const consoleLines = () => errors.mock.calls.map((args) => args.join(' '));

const session = (id, more = {}) => ({
  id, title: `Meeting ${id}`, status: 'completed', duration_seconds: 3723, language: null, audio_file_path: null,
  created_at: '2026-01-05 14:03:00', ...more,
});
const segments = (n, stepMs = 2000, prefix = 'line') =>
  Array.from({ length: n }, (_, i) => ({ id: i + 1, session_id: 1, start_time_ms: i * stepMs, end_time_ms: i * stepMs + stepMs, text: `${prefix} ${i}` }));
const summary = (id, more = {}) => ({ id, session_id: 1, template_name: 'Meeting notes', model_used: 'tiny', content: `summary ${id}`, created_at: '2026-01-05T15:00:00+01:00', ...more });
const templates = [{ id: 1, name: 'Meeting notes', slug: 'meeting_notes', is_default: true, sort_order: 0 }, { id: 2, name: 'Action items', slug: 'action_items', is_default: true, sort_order: 1 }];

// The core behind the page: sessions, transcripts and summaries by session id.
function core({ sessions = [session(1)], transcripts = {}, summaries = {}, audio = {}, ...more } = {}) {
  const state = { sessions, transcripts, summaries, audio };
  const c = installCore({
    get_sessions: () => state.sessions,
    get_recording_status: () => ({ is_recording: false, is_paused: false, duration_seconds: 0, audio_level: 0, session_id: null }),
    get_transcript: ({ sessionId }) => state.transcripts[sessionId] ?? [],
    get_summaries: ({ sessionId }) => state.summaries[sessionId] ?? [],
    get_templates: () => templates,
    get_session_audio_path: ({ sessionId }) => state.audio[sessionId] ?? null,
    'shell:asset_url': ({ path }) => `http://127.0.0.1:9/t${path}`,
    ...more,
  });
  c.state = state;
  return c;
}

async function start(selected = 1) {
  const app = createAppStore();
  const activity = createActivityStore();
  app.setSelectedSessionId(selected);
  render(
    <StoresProvider appStore={app} activityStore={activity}>
      <ToastProvider>
        <MainShell />
      </ToastProvider>
    </StoresProvider>,
  );
  await settle(act);
  const select = async (id) => {
    await act(() => app.setSelectedSessionId(id));
    await settle(act);
  };
  return { app, activity, select, cards: () => activity.get().activities.map((a) => [a.id, a.status, a.detail]) };
}

const content = () => document.querySelector('.content');
const rows = () => [...document.querySelectorAll('.segment-row')];
const more = () => document.querySelector('.segment-more')?.textContent ?? null;
const toasts = () => [...document.querySelectorAll('.toast-message')].map((t) => t.textContent);
const button = (name) => screen.getByRole('button', { name });

describe('what the view shows', () => {
  test.each([
    ['no selection', null, [session(1)], 'Select a session', 'Choose a recording from the sidebar to view its transcript and summary.'],
    ['no recordings at all', null, [], 'Record a meeting', 'Start a recording in the sidebar to see its transcript and summary here.'],
    ['an id not in the list', 7, [session(1)], 'Session not found', 'The selected session could not be found.'],
  ])('%s', async (_, selected, sessions, title, description) => {
    core({ sessions });
    await start(selected);
    expect(content().querySelector('.empty-state-title').textContent).toBe(title);
    expect(content().querySelector('.empty-state-description').textContent).toBe(description);
  });

  test.each([
    ['completed', 'success'], ['recording', 'recording'], ['transcribing', 'warning'], ['error', 'danger'], ['pending', 'default'],
  ])('status %s has the badge %s', (status, variant) => {
    expect(statusBadge(status)).toBe(variant);
  });

  test('header: the date, " · " and the duration, and the status badge', async () => {
    core({ sessions: [session(1, { status: 'transcribing' }), session(2, { duration_seconds: null })] });
    const { select } = await start(1);
    expect(content().querySelector('.detail-title').textContent).toBe('Meeting 1');
    expect(content().querySelector('.detail-meta').textContent).toBe('05/01/2026, 14:03 · 01:02:03');
    expect(content().querySelector('.badge').className).toContain('badge-warning');
    expect(content().querySelector('.badge').textContent).toBe('transcribing');
    await select(2);
    expect(content().querySelector('.detail-meta').textContent).toBe('05/01/2026, 14:03');
  });

  test.each([
    ['completed', 'a.wav', 'No transcript yet', ['Transcribe']],
    ['error', 'a.wav', 'No transcript yet', ['Transcribe']],
    ['completed', null, 'No transcript available.', []],
    ['error', null, 'No transcript available.', []],
    ['recording', 'a.wav', 'Recording in progress. Transcript will be available after the recording is stopped.', []],
    ['transcribing', 'a.wav', 'No transcript available.', []],
  ])('%s (audio %s) without segments: %s, no summary block', async (status, audio, text, offered) => {
    core({ sessions: [session(1, { status, audio_file_path: audio })] });
    await start();
    expect(content().textContent).toContain(text);
    expect(content().textContent).not.toContain('Summary');
    const offers = [...content().querySelectorAll('.detail-block button')].map((b) => b.textContent);
    expect(offers).toEqual(offered);
  });

  test.each([
    ['a.wav', ['Copy', 'Re-transcribe']],
    [null, ['Copy']],
  ])('a transcript of a session with audio %s offers %j', async (audio, offered) => {
    core({ sessions: [session(1, { audio_file_path: audio })], transcripts: { 1: segments(2) } });
    await start();
    expect([...content().querySelectorAll('.block-actions button')].map((b) => b.textContent)).toEqual(offered);
  });

  test('copy gives one "[m:ss] text" line per segment', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    core({ transcripts: { 1: [{ id: 1, start_time_ms: 0, text: 'Hello' }, { id: 2, start_time_ms: 61_999, text: 'there' }, { id: 3, start_time_ms: 3_600_000, text: 'late' }] } });
    await start();
    fireEvent.click(button('Copy'));
    expect(writeText).toHaveBeenCalledWith('[0:00] Hello\n[1:01] there\n[60:00] late');
  });
});

describe('segment list', () => {
  // jsdom has no layout: the list's geometry is set by hand.
  function geometry(list, { scrollHeight, clientHeight = 300 }) {
    Object.defineProperty(list, 'clientHeight', { value: clientHeight, configurable: true });
    Object.defineProperty(list, 'scrollHeight', { value: scrollHeight, configurable: true });
  }
  const scrollTo = (list, top) => {
    list.scrollTop = top;
    fireEvent.scroll(list);
  };

  test('250 segments: 100 rows, 100 more within 50 px of the end, then all and the line goes', async () => {
    core({ transcripts: { 1: segments(250) } });
    await start();
    const list = document.querySelector('.segment-list');
    expect(rows().length).toBe(100);
    expect(more()).toBe('Showing 100 of 250 segments...');
    geometry(list, { scrollHeight: 3000 });
    await act(() => scrollTo(list, 2649));
    expect(rows().length).toBe(100);
    await act(() => scrollTo(list, 2650));
    expect(rows().length).toBe(200);
    expect(more()).toBe('Showing 200 of 250 segments...');
    geometry(list, { scrollHeight: 6000 });
    await act(() => scrollTo(list, 5700));
    expect(rows().length).toBe(250);
    expect(more()).toBeNull();
  });

  function list(props) {
    const el = document.createElement('div');
    document.body.append(el);
    const view = render(<SegmentList segments={segments(500)} positionMs={0} playing={false} {...props} />, { container: el });
    const box = el.querySelector('.segment-list');
    box.scrollTo = vi.fn();
    return { ...view, box, redraw: (p) => view.rerender(<SegmentList segments={segments(500)} positionMs={0} playing={false} {...p} />) };
  }
  const active = () => [...document.querySelectorAll('.segment-active')].map((r) => r.dataset.index);

  test('playing from 10:00 draws up to 50 rows past the active row and scrolls to it', async () => {
    const { box, redraw } = list({});
    expect(active()).toEqual([]);
    await act(() => redraw({ positionMs: 600_500, playing: true }));
    expect(rows().length).toBe(350);
    expect(active()).toEqual(['300']);
    expect(box.scrollTo).toHaveBeenCalledWith(expect.objectContaining({ behavior: 'smooth' }));
    await act(() => redraw({ positionMs: 600_500, playing: false }));
    expect(active()).toEqual([]);
  });

  test('a scroll while playing holds the following until 4 s after the last scroll', async () => {
    vi.useFakeTimers();
    const { box, redraw } = list({});
    await act(() => redraw({ positionMs: 1000, playing: true }));
    geometry(box, { scrollHeight: 3000 });
    box.scrollTo.mockClear();
    await act(() => scrollTo(box, 10));
    await act(() => vi.advanceTimersByTime(3000));
    await act(() => scrollTo(box, 20));
    await act(() => vi.advanceTimersByTime(3999));
    await act(() => redraw({ positionMs: 2000, playing: true }));
    expect(active()).toEqual(['1']);
    expect(box.scrollTo).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTime(1));
    await act(() => redraw({ positionMs: 4000, playing: true }));
    expect(box.scrollTo).toHaveBeenCalledTimes(1);
  });

  test('rows seek only while audio is ready: click, Enter and Space', async () => {
    const seek = vi.fn();
    const { redraw } = list({});
    expect(document.querySelector('.segment-row[role="button"]')).toBeNull();
    await act(() => redraw({ onSeek: seek }));
    fireEvent.click(rows()[3]);
    fireEvent.keyDown(rows()[4], { key: 'Enter' });
    fireEvent.keyDown(rows()[5], { key: ' ' });
    fireEvent.keyDown(rows()[6], { key: 'a' });
    expect(seek.mock.calls).toEqual([[6000], [8000], [10000]]);
  });
});

describe('audio player', () => {
  let played;
  beforeEach(() => {
    played = [];
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function play() {
      played.push(this.currentTime);
      this.dispatchEvent(new Event('play'));
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(function pause() {
      this.dispatchEvent(new Event('pause'));
    });
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
    // jsdom does not scroll.
    Element.prototype.scrollTo = () => {};
  });
  afterEach(() => {
    vi.restoreAllMocks();
    delete Element.prototype.scrollTo;
  });

  test('a file removed outside the program: no player, plain rows', async () => {
    core({ sessions: [session(1, { audio_file_path: 'gone.wav' })], transcripts: { 1: segments(3) } });
    await start();
    expect(document.querySelector('.player')).toBeNull();
    expect(document.querySelector('.segment-row[role="button"]')).toBeNull();
  });

  test('the player: its URL, a row seeks and plays, delete takes two steps and reloads the list', async () => {
    const c = core({
      sessions: [session(1, { audio_file_path: 'a.wav' })],
      transcripts: { 1: segments(3, 5000) },
      audio: { 1: '/data/recordings/a.wav' },
      delete_session_audio: () => null,
    });
    await start();
    const audio = document.querySelector('.player audio');
    expect(audio.getAttribute('src')).toBe('http://127.0.0.1:9/t/data/recordings/a.wav');
    expect(c.callsOf('shell:asset_url')).toEqual([{ path: '/data/recordings/a.wav' }]);
    expect(button('Play')).toBeTruthy();
    fireEvent.click(rows()[2]);
    await settle(act);
    expect(played).toEqual([10]);
    expect(button('Pause')).toBeTruthy();
    expect(document.querySelector('.segment-active').dataset.index).toBe('2');

    const sessionsBefore = c.callsOf('get_sessions').length;
    fireEvent.click(button('Delete audio'));
    expect(screen.getByText('Delete audio?')).toBeTruthy();
    fireEvent.click(button('Cancel'));
    expect(c.callsOf('delete_session_audio')).toEqual([]);
    fireEvent.click(button('Delete audio'));
    fireEvent.click(button('Confirm'));
    await settle(act);
    expect(c.callsOf('delete_session_audio')).toEqual([{ sessionId: 1 }]);
    expect(document.querySelector('.player')).toBeNull();
    expect(c.callsOf('get_sessions').length).toBe(sessionsBefore + 1);
    expect(document.querySelector('.segment-row[role="button"]')).toBeNull();
  });

  test('a click on the track seeks to its fraction, clamped; nothing while the duration is unknown', async () => {
    core({ sessions: [session(1, { audio_file_path: 'a.wav' })], audio: { 1: '/r/a.wav' } });
    await start();
    const audio = document.querySelector('.player audio');
    const track = document.querySelector('.player-track');
    track.getBoundingClientRect = () => ({ left: 100, width: 200, top: 0, height: 6, right: 300, bottom: 6 });
    fireEvent.click(track, { clientX: 150 });
    expect(audio.currentTime).toBe(0);
    Object.defineProperty(audio, 'duration', { value: 120, configurable: true });
    fireEvent(audio, new Event('loadedmetadata'));
    await settle(act, 2);
    expect(document.querySelectorAll('.player-time')[1].textContent).toBe('2:00');
    fireEvent.click(track, { clientX: 150 });
    expect(audio.currentTime).toBe(30);
    fireEvent.click(track, { clientX: 400 });
    expect(audio.currentTime).toBe(120);
  });
});

describe('controllers', () => {
  test('answers for a session no longer selected are not shown', async () => {
    const first = deferred();
    core({
      sessions: [session(1), session(2)],
      transcripts: { 2: segments(2, 1000, 'two') },
      get_transcript: ({ sessionId }) => (sessionId === 1 ? first.promise : segments(2, 1000, 'two')),
    });
    const { select } = await start(1);
    await select(2);
    first.resolve(segments(5, 1000, 'one'));
    await settle(act);
    expect(rows().map((r) => r.querySelector('.segment-text').textContent)).toEqual(['two 0', 'two 1']);
  });

  test('a transcription answered after another session was selected: the card ends, the view ignores it', async () => {
    const run = { 1: deferred(), 2: deferred() };
    const wav = { audio_file_path: 'a.wav' };
    const c = core({ sessions: [session(1, wav), session(2, wav), session(3, wav)], transcribe_session: ({ sessionId }) => run[sessionId].promise });
    const { select, cards } = await start(1);
    fireEvent.click(button('Transcribe'));
    await settle(act);
    expect(cards()).toEqual([['transcribe-1', 'running', '']]);
    await select(2);
    run[1].resolve(segments(4, 1000, 'one'));
    await settle(act);
    expect(cards()).toEqual([['transcribe-1', 'complete', '']]);
    expect(rows()).toEqual([]);

    fireEvent.click(button('Transcribe'));
    await select(3);
    run[2].reject('Transcription failed: model missing');
    await settle(act);
    expect(cards()).toEqual([['transcribe-1', 'complete', ''], ['transcribe-2', 'error', 'Transcription failed: model missing']]);
    expect(content().querySelector('.detail-error')).toBeNull();
    expect(toasts()).toEqual([]);
    expect(consoleLines()).toContain('Transcription failed: Transcription failed: model missing');
    expect(c.callsOf('transcribe_session')).toEqual([{ sessionId: 1 }, { sessionId: 2 }]);
    // Opened later, the view shows the failure, and the card that said the same leaves.
    await select(2);
    expect(content().querySelector('.detail-error').textContent).toBe('ErrorTranscription failed: model missing');
    expect(cards()).toEqual([['transcribe-1', 'complete', '']]);
  });

  test('a summary that comes both by the reload and as the answer is listed once', async () => {
    const answer = deferred();
    const c = core({ transcripts: { 1: segments(2) }, summaries: { 1: [summary(3)] }, generate_summary: () => answer.promise });
    const { cards } = await start();
    const generate = button('Generate');
    expect(generate.disabled).toBe(true);
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '2' } });
    expect(generate.disabled).toBe(false);
    fireEvent.click(generate);
    await settle(act);
    expect(c.callsOf('generate_summary')).toEqual([{ sessionId: 1, templateId: 2 }]);
    expect(cards()).toEqual([['summary-1', 'running', '']]);
    expect(screen.getByRole('button', { name: 'Loading Generate' }).disabled).toBe(true);
    c.state.summaries[1] = [summary(4, { content: '**new** one' }), summary(3)];
    c.emit('summary-progress', { session_id: 1, status: 'complete', detail: null });
    await settle(act);
    answer.resolve(summary(4, { content: '**new** one' }));
    await settle(act);
    expect([...document.querySelectorAll('.summary-box')].map((b) => b.dataset.summaryId)).toEqual(['4', '3']);
    expect(document.querySelector('.summary-box strong').textContent).toBe('new');
    expect(document.querySelector('.summary-name').textContent).toBe('Meeting notes · tiny');
    expect(cards()).toEqual([['summary-1', 'complete', '']]);
  });

  test('a failed generation shows once, in the error card (no toast, its card leaves); another session shows none of it and keeps the template', async () => {
    core({
      sessions: [session(1), session(2)],
      transcripts: { 1: segments(2), 2: segments(2) },
      generate_summary: () => {
        throw 'Summary generation failed: engine stopped';
      },
    });
    const { select, cards } = await start(1);
    expect(screen.getByText('No summaries yet. Select a template and click Generate.')).toBeTruthy();
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '1' } });
    fireEvent.click(button('Generate'));
    await settle(act);
    expect(content().querySelector('.detail-error').textContent).toBe('ErrorSummary generation failed: engine stopped');
    expect(toasts()).toEqual([]);
    expect(cards()).toEqual([]);
    await select(2);
    expect(content().querySelector('.detail-error')).toBeNull();
    expect(screen.getByRole('combobox').value).toBe('1');
    expect(button('Generate').disabled).toBe(false);
  });

  test('a generation that fails after its session was left fails its activity card instead', async () => {
    const answer = deferred();
    core({ sessions: [session(1), session(2)], transcripts: { 1: segments(2), 2: segments(2) }, generate_summary: () => answer.promise });
    const { select, cards } = await start(1);
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '1' } });
    fireEvent.click(button('Generate'));
    await settle(act);
    await select(2);
    answer.reject('Summary generation failed: engine stopped');
    await settle(act);
    expect(content().querySelector('.detail-error')).toBeNull();
    expect(cards()).toEqual([['summary-1', 'error', 'Summary generation failed: engine stopped']]);
  });

  test('a failed automatic summary shows its text in the error card; an error without text shows none', async () => {
    const c = core({ transcripts: { 1: segments(2) } });
    const { cards } = await start(1);
    c.emit('summary-progress', { session_id: 1, status: 'error', detail: null });
    await settle(act);
    expect(content().querySelector('.detail-error')).toBeNull();
    c.emit('summary-progress', { session_id: 2, status: 'error', detail: 'Failed to download llama-server: offline' });
    await settle(act);
    expect(content().querySelector('.detail-error')).toBeNull();
    c.emit('summary-progress', { session_id: 1, status: 'error', detail: 'Failed to download llama-server: offline' });
    await settle(act);
    expect(content().querySelector('.detail-error').textContent).toBe('ErrorFailed to download llama-server: offline');
    expect(toasts()).toEqual([]);
    expect(cards()).toEqual([]);
  });

  test('each job\'s latest failure: kept from before the view opened, both at once, each until its job runs again', async () => {
    let failing = { transcribe: 'Transcription failed: model missing', generate: 'Summary generation failed: engine stopped' };
    const c = core({
      sessions: [session(1, { audio_file_path: 'a.wav' }), session(2)],
      transcripts: { 1: segments(2) },
      transcribe_session: () => {
        throw failing.transcribe;
      },
      generate_summary: () => {
        throw failing.generate;
      },
    });
    const errors = () => [...content().querySelectorAll('.detail-error')].map((e) => [e.closest('.detail-block') ? 'summary' : 'top', e.querySelector('.detail-error-text').textContent]);
    // The automatic summary fails 0.5 s after Stop, before its session is opened.
    const { select, cards } = await start(null);
    c.emit('summary-progress', { session_id: 1, status: 'error', detail: null });
    c.emit('summary-progress', { session_id: 1, status: 'error', detail: 'Failed to download llama-server: offline' });
    await settle(act);
    await select(1);
    expect(errors()).toEqual([['summary', 'Failed to download llama-server: offline']]);
    expect(screen.getByText('No summaries yet. Select a template and click Generate.')).toBeTruthy();

    // A failed re-transcription and then a failed Generate: both shown, each in its place.
    fireEvent.click(button('Re-transcribe'));
    await settle(act);
    expect(errors()).toEqual([['top', 'Transcription failed: model missing'], ['summary', 'Failed to download llama-server: offline']]);
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '1' } });
    fireEvent.click(button('Generate'));
    await settle(act);
    expect(errors()).toEqual([['top', 'Transcription failed: model missing'], ['summary', 'Summary generation failed: engine stopped']]);
    expect(toasts()).toEqual([]);
    expect(cards()).toEqual([]);

    // Another session and back: still there.
    await select(2);
    expect(errors()).toEqual([]);
    await select(1);
    expect(errors()).toHaveLength(2);

    // An automatic transcription that fails while the view is open: its text, once.
    c.emit('transcription-estimate', { session_id: 1, estimate_ms: 5000, based_on_history: false });
    await settle(act);
    expect(errors()).toEqual([['summary', 'Summary generation failed: engine stopped']]);
    c.emit('transcription-error', { session_id: 1, error: 'Audio file not found' });
    await settle(act);
    expect(errors()).toEqual([['top', 'Audio file not found'], ['summary', 'Summary generation failed: engine stopped']]);
    expect(cards()).toEqual([]);

    // Tried again: each failure goes when its job starts, whoever started it.
    c.emit('summary-progress', { session_id: 1, status: 'generating', detail: null });
    await settle(act);
    expect(errors()).toEqual([['top', 'Audio file not found']]);
    failing = { transcribe: 'again', generate: 'again' };
    c.handlers.transcribe_session = () => new Promise(() => {});
    fireEvent.click(button('Re-transcribe'));
    await settle(act);
    expect(errors()).toEqual([]);
  });

  test('summary text and streamed text are shown as sanitised Markdown only', async () => {
    const c = core({ transcripts: { 1: segments(2) }, summaries: { 1: [summary(3, { content: '<img src=x onerror="window.hit=1"> **bold**<script>window.hit=2</script>' })] } });
    const { activity } = await start();
    c.emit('summary-progress', { session_id: 1, status: 'chunked', detail: 'Processing 2 parts...' });
    c.emit('summary-token', { session_id: 1, token: '<svg onload="window.hit=3"></svg>*streamed*' });
    await settle(act);
    await nextFrame(act);
    fireEvent.click(document.querySelector('.activity-header'));
    const box = document.querySelector('.summary-box .markdown');
    const region = document.querySelector('.activity-region .markdown');
    expect(box.querySelector('strong').textContent).toBe('bold');
    expect(region.querySelector('em').textContent).toBe('streamed');
    for (const el of [box, region]) expect(el.querySelector('script, svg, [onerror], [onload]')).toBeNull();
    expect(window.hit).toBeUndefined();
    expect(activity.get().activities[0].detail).toContain('<svg');
  });

  test('a summary is deleted with one click; a failed delete keeps it', async () => {
    let fail = true;
    const c = core({
      transcripts: { 1: segments(2) },
      summaries: { 1: [summary(4), summary(3)] },
      delete_summary: () => {
        if (fail) throw 'Database error: locked';
      },
    });
    await start();
    const boxes = () => [...document.querySelectorAll('.summary-box')].map((b) => b.dataset.summaryId);
    const remove = () => document.querySelector('[data-summary-id="4"] [aria-label="Delete summary"]');
    fireEvent.click(remove());
    await settle(act);
    expect(boxes()).toEqual(['4', '3']);
    expect(consoleLines()).toContain('Failed to delete summary: Database error: locked');
    fail = false;
    fireEvent.click(remove());
    await settle(act);
    expect(c.callsOf('delete_summary')).toEqual([{ id: 4 }, { id: 4 }]);
    expect(boxes()).toEqual(['3']);
  });

  test.each([
    ['get_transcript', 'Failed to load transcript: no'],
    ['get_summaries', 'Failed to load summaries: no'],
    ['get_templates', 'Failed to load templates: no'],
    ['get_session_audio_path', 'Failed to load audio path: no'],
  ])('a failed %s is written to the console only', async (cmd, line) => {
    core({ sessions: [session(1, { audio_file_path: 'a.wav' })], transcripts: { 1: segments(2) }, [cmd]: () => {
      throw 'no';
    } });
    await start();
    expect(consoleLines()).toContain(line);
    expect(content().querySelector('.detail-error')).toBeNull();
    expect(toasts()).toEqual([]);
  });
});

describe('template controller', () => {
  // A view of its own that hands the controller to the test.
  async function controller(handlers) {
    const c = installCore({ get_templates: () => handlers.list(), ...handlers });
    let ctl;
    function Probe() {
      ctl = useTemplateController();
      return null;
    }
    render(<Probe />);
    await settle(act);
    return { c, ctl: () => ctl };
  }
  const names = (ctl) => ctl().templates.map((t) => t.name);

  test('create appends, delete removes, update and reset load the list again', async () => {
    let list = [...templates];
    const { c, ctl } = await controller({
      list: () => list,
      create_template: ({ name }) => ({ id: 9, name, slug: 'x', is_default: false, sort_order: 9 }),
      delete_template: () => null,
      update_template: () => {
        list = [{ ...templates[0], name: 'Renamed' }, templates[1]];
      },
      reset_default_templates: () => {
        list = [...templates];
      },
    });
    expect(names(ctl)).toEqual(['Meeting notes', 'Action items']);
    await act(() => ctl().createTemplate('Retro', null, 'Summarise the retro.'));
    expect(names(ctl)).toEqual(['Meeting notes', 'Action items', 'Retro']);
    expect(c.callsOf('create_template')).toEqual([{ name: 'Retro', description: null, systemPrompt: 'Summarise the retro.' }]);
    await act(() => ctl().deleteTemplate(9));
    expect(names(ctl)).toEqual(['Meeting notes', 'Action items']);
    await act(() => ctl().updateTemplate(1, 'Renamed', 'd', 'p'));
    expect(c.callsOf('update_template')).toEqual([{ id: 1, name: 'Renamed', description: 'd', systemPrompt: 'p' }]);
    expect(names(ctl)).toEqual(['Renamed', 'Action items']);
    await act(() => ctl().resetDefaults());
    expect(names(ctl)).toEqual(['Meeting notes', 'Action items']);
  });

  test.each([
    ['createTemplate', 'create_template', ['Retro', null, 'p'], 'Failed to create template:'],
    ['updateTemplate', 'update_template', [1, 'n', null, 'p'], 'Failed to update template:'],
    ['deleteTemplate', 'delete_template', [1], 'Failed to delete template:'],
    ['resetDefaults', 'reset_default_templates', [], 'Failed to reset templates:'],
  ])('a failed %s writes its line and hands the failure on', async (op, cmd, args, line) => {
    const { ctl } = await controller({
      list: () => templates,
      [cmd]: () => {
        throw 'Cannot delete a default template. Use reset instead.';
      },
    });
    await expect(ctl()[op](...args)).rejects.toBe('Cannot delete a default template. Use reset instead.');
    expect(consoleLines()).toContain(`${line} Cannot delete a default template. Use reset instead.`);
    expect(names(ctl)).toEqual(['Meeting notes', 'Action items']);
  });
});

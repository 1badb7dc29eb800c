import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, fireEvent, render } from '@testing-library/preact';
import { ActivityPanel } from '../../src/activity/ActivityPanel.jsx';
import { formatEstimate } from '../../src/activity/estimate.js';
import { MainShell } from '../../src/main/MainShell.jsx';
import { createActivityStore, createAppStore, StoresProvider } from '../../src/lib/stores.jsx';
import { installCore, nextFrame, settle } from './core.js';

test.each([
  [45_000, false, 'Estimated less than a minute'],
  [59_999, true, 'Usually takes less than a minute'],
  [60_000, false, 'Estimated about a minute'],
  [75_000, true, 'Usually takes about a minute'],
  [90_000, false, 'Estimated about 2 minutes'],
  [150_000, false, 'Estimated about 3 minutes'],
  [149_999, true, 'Usually takes about 2 minutes'],
])('formatEstimate(%i, %s) is %j', (ms, history, text) => {
  expect(formatEstimate(ms, history)).toBe(text);
});

describe('cards', () => {
  let activity;
  beforeEach(() => {
    vi.useFakeTimers();
    activity = createActivityStore();
    render(
      <StoresProvider appStore={createAppStore()} activityStore={activity}>
        <ActivityPanel />
      </StoresProvider>,
    );
  });
  afterEach(() => vi.useRealTimers());

  const ids = () => [...document.querySelectorAll('.activity-card')].map((c) => c.dataset.activityId);
  const card = (id) => document.querySelector(`[data-activity-id="${id}"]`);
  const header = (id) => card(id).querySelector('.activity-header');
  const pass = (ms) => act(() => vi.advanceTimersByTime(ms));
  const op = (fn) => act(() => fn());

  test.each([
    ['complete', (a) => a.completeActivity('transcribe-1'), 3000, 'Transcription complete'],
    ['error', (a) => a.failActivity('transcribe-1', 'boom'), 5000, 'Transcription failed'],
  ])('a %s card says so and leaves after its delay and a 300 ms slide', async (_, end, delay, label) => {
    const shown = () => card('transcribe-1').querySelector('.activity-label').textContent;
    await op(() => activity.startActivity('transcribe-1', 'Transcribing audio...'));
    await pass(60_000);
    expect(ids()).toEqual(['transcribe-1']);
    expect(shown()).toBe('Transcribing audio...');
    await op(() => end(activity));
    expect(shown()).toBe(label);
    await pass(delay - 1);
    expect(card('transcribe-1').classList.contains('activity-leaving')).toBe(false);
    await pass(1);
    expect(card('transcribe-1').classList.contains('activity-leaving')).toBe(true);
    await pass(299);
    expect(ids()).toEqual(['transcribe-1']);
    await pass(1);
    expect(ids()).toEqual([]);
    expect(document.querySelector('.activity-panel')).toBeNull();
  });

  test('the estimate shows while running and goes on completion', async () => {
    await op(() => {
      activity.startActivity('transcribe-1', 'Transcribing audio...');
      activity.setEstimate('transcribe-1', formatEstimate(150_000, false));
    });
    expect(card('transcribe-1').querySelector('.activity-estimate').textContent).toBe('Estimated about 3 minutes');
    await op(() => activity.completeActivity('transcribe-1'));
    expect(card('transcribe-1').querySelector('.activity-estimate')).toBeNull();
  });

  test('an expanded finished card stays; collapsing starts its 3 s again; close removes it', async () => {
    await op(() => activity.startActivity('summary-1', 'Generating summary...'));
    await op(() => activity.completeActivity('summary-1'));
    await pass(2000);
    fireEvent.click(header('summary-1'));
    await pass(60_000);
    expect(ids()).toEqual(['summary-1']);
    fireEvent.click(header('summary-1'));
    await pass(2999);
    expect(card('summary-1').classList.contains('activity-leaving')).toBe(false);
    await pass(301);
    expect(ids()).toEqual([]);

    await op(() => activity.startActivity('summary-2', 'Generating summary...'));
    expect(card('summary-2').querySelector('.activity-close')).toBeNull();
    await op(() => activity.failActivity('summary-2', 'Summary generation failed: engine gone'));
    expect(card('summary-2').querySelector('.activity-label').textContent).toBe('Summary failed');
    fireEvent.click(header('summary-2'));
    expect(card('summary-2').querySelector('.activity-region').textContent).toContain('Summary generation failed: engine gone');
    fireEvent.click(card('summary-2').querySelector('.activity-close'));
    expect(card('summary-2').classList.contains('activity-expanded')).toBe(true);
    await pass(300);
    expect(ids()).toEqual([]);
  });

  test('a card restarted while it leaves stays, at the bottom, running', async () => {
    await op(() => {
      activity.startActivity('transcribe-1', 'Transcribing audio...');
      activity.startActivity('summary-1', 'Generating summary...');
      activity.completeActivity('transcribe-1');
    });
    await pass(3100);
    expect(card('transcribe-1').classList.contains('activity-leaving')).toBe(true);
    await op(() => activity.startActivity('transcribe-1', 'Transcribing audio...'));
    await pass(60_000);
    expect(ids()).toEqual(['summary-1', 'transcribe-1']);
    expect(card('transcribe-1').classList.contains('activity-leaving')).toBe(false);
  });
});

// The cards the core's events drive, with the main shell around them.
describe('cards from events', () => {
  const session = (id) => ({ id, title: `s${id}`, status: 'completed', duration_seconds: 60, audio_file_path: null, created_at: '2026-01-05 14:03:00' });
  async function start({ selected = 1, view = 'history' } = {}) {
    const c = installCore({
      get_sessions: () => [session(2), session(1)],
      get_transcript: () => [],
      get_summaries: () => [],
      get_templates: () => [],
      get_recording_status: () => ({ is_recording: false, is_paused: false, duration_seconds: 0, audio_level: 0, session_id: null }),
    });
    const app = createAppStore();
    app.setSelectedSessionId(selected);
    app.setCurrentView(view);
    const activity = createActivityStore();
    render(
      <StoresProvider appStore={app} activityStore={activity}>
        <MainShell />
      </StoresProvider>,
    );
    await settle(act);
    const emit = async (event, payload) => {
      c.emit(event, payload);
      await settle(act, 2);
    };
    return { c, app, activity, emit, cards: () => activity.get().activities.map(({ id, label, status, detail, estimate }) => ({ id, label, status, detail, estimate })) };
  }

  test('transcriptions of any session: estimate, complete, and a failed one turns to error', async () => {
    const { emit, cards } = await start({ selected: 1 });
    await emit('transcription-estimate', { session_id: 2, estimate_ms: 45_000, based_on_history: false });
    await emit('transcription-estimate', { session_id: 3, estimate_ms: 75_000, based_on_history: true });
    expect(cards()).toEqual([
      { id: 'transcribe-2', label: 'Transcribing audio...', status: 'running', detail: '', estimate: 'Estimated less than a minute' },
      { id: 'transcribe-3', label: 'Transcribing audio...', status: 'running', detail: '', estimate: 'Usually takes about a minute' },
    ]);
    await emit('transcription-complete', 2);
    await emit('transcription-error', { session_id: 3, error: 'Transcription failed: no speech model' });
    await emit('transcription-complete', 9);
    expect(cards().map((a) => [a.id, a.status, a.detail])).toEqual([
      ['transcribe-2', 'complete', ''],
      ['transcribe-3', 'error', 'Transcription failed: no speech model'],
    ]);
    expect(document.querySelectorAll('.activity-card').length).toBe(2);
  });

  test('a chunked summary of the selected session: stages on one card, then the streamed text', async () => {
    const { emit, cards } = await start({ selected: 1 });
    const stages = ['Processing 3 parts...', 'Summarizing part 1 of 3...', 'Summarizing part 2 of 3...', 'Summarizing part 3 of 3...', 'Combining summaries...'];
    const seen = [];
    for (const [i, detail] of stages.entries()) {
      await emit('summary-progress', { session_id: 1, status: i === 4 ? 'generating' : 'chunked', detail });
      seen.push(cards().map((a) => [a.label, a.detail]));
      await emit('summary-token', { session_id: 1, token: 'stray ' });
    }
    expect(seen).toEqual(stages.map((s) => [[s, '']]));
    await emit('summary-token', { session_id: 2, token: 'other session' });
    await emit('summary-token', { session_id: 1, token: '# Notes' });
    await emit('summary-token', { session_id: 1, token: '\n- one' });
    await nextFrame(act);
    expect(cards()).toEqual([{ id: 'summary-1', label: 'Combining summaries...', status: 'running', detail: 'stray # Notes\n- one', estimate: undefined }]);
    await emit('summary-progress', { session_id: 1, status: 'complete', detail: null });
    expect(cards()[0].status).toBe('complete');
  });

  test.each([
    ['a single pass shows no card', [['generating', null], ['token', 'x'], ['complete', null]], []],
    ['another session\'s stages show no card', [['chunked', 'Processing 2 parts...', 2]], []],
    ['a failed final pass turns the card to error', [['chunked', 'Processing 2 parts...'], ['error', null]],
      [['summary-1', 'error', 'Summary generation failed']]],
  ])('%s', async (_, steps, expected) => {
    const { emit, cards } = await start({ selected: 1 });
    for (const [status, detail, id = 1] of steps) {
      if (status === 'token') await emit('summary-token', { session_id: id, token: detail });
      else await emit('summary-progress', { session_id: id, status, detail });
    }
    expect(cards().map((a) => [a.id, a.status, a.detail])).toEqual(expected);
  });

  test('with the settings page open a transcription still completes its card', async () => {
    const { emit, cards, app } = await start({ selected: 1, view: 'history' });
    await emit('transcription-estimate', { session_id: 1, estimate_ms: 45_000, based_on_history: false });
    await act(() => app.setCurrentView('settings'));
    await emit('transcription-complete', 1);
    expect(cards().map((a) => [a.id, a.status])).toEqual([['transcribe-1', 'complete']]);
  });
});

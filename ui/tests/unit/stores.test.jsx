import { expect, test, vi } from 'vitest';
import { act, render } from '@testing-library/preact';
import { createActivityStore, createAppStore, StoresProvider, useAppStore } from '../../src/lib/stores.jsx';

test('activities: start, detail, estimate, end and restart', () => {
  const store = createActivityStore();
  const list = () => store.get().activities;
  store.startActivity('transcribe-1', 'Transcribing');
  store.startActivity('summary-1', 'Summarising');
  store.appendDetail('summary-1', 'Hello');
  store.appendDetail('summary-1', ' world');
  store.appendDetail('nobody', 'lost');
  store.setEstimate('transcribe-1', '~2 min');
  expect(list()).toEqual([
    { id: 'transcribe-1', label: 'Transcribing', status: 'running', detail: '', estimate: '~2 min' },
    { id: 'summary-1', label: 'Summarising', status: 'running', detail: 'Hello world' },
  ]);
  store.completeActivity('summary-1');
  store.failActivity('transcribe-1', 'Transcription failed: no model');
  expect(list().map((a) => [a.id, a.status, a.detail])).toEqual([
    ['transcribe-1', 'error', 'Transcription failed: no model'],
    ['summary-1', 'complete', 'Hello world'],
  ]);
  // A restart goes to the end, fresh, without the old estimate.
  store.startActivity('transcribe-1', 'Transcribing again');
  expect(list()).toEqual([
    { id: 'summary-1', label: 'Summarising', status: 'complete', detail: 'Hello world' },
    { id: 'transcribe-1', label: 'Transcribing again', status: 'running', detail: '' },
  ]);
  store.removeActivity('summary-1');
  expect(list().map((a) => a.id)).toEqual(['transcribe-1']);
});

test('app store: initial values', () => {
  expect(createAppStore().get()).toEqual({
    currentView: 'history',
    selectedSessionId: null,
    sessions: [],
    isLoadingSessions: true,
    searchQuery: '',
  });
});

test('a view is drawn again when a key it reads changes, not for other keys', () => {
  const store = createAppStore();
  let draws = 0;
  function Query() {
    const [app] = useAppStore();
    draws += 1;
    return <p>{app.searchQuery}</p>;
  }
  const { container } = render(<StoresProvider appStore={store}><Query /></StoresProvider>);
  expect(draws).toBe(1);
  act(() => store.setSelectedSessionId(4));
  act(() => store.setSessions([{ id: 4 }]));
  expect(draws).toBe(1);
  act(() => store.setSearchQuery('standup'));
  expect(container.textContent).toBe('standup');
  expect(draws).toBe(2);
});

test('queued text is appended at a frame at most every 100 ms, and before any other operation', () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
  try {
    const store = createActivityStore();
    const changes = vi.fn();
    store.startActivity('summary-1', 'Combining summaries...');
    store.subscribe(changes);
    for (const token of ['The ', 'team ', '**agreed**']) store.queueDetail('summary-1', token);
    store.queueDetail('nobody', 'lost');
    expect(changes).not.toHaveBeenCalled();
    vi.advanceTimersToNextFrame();
    expect(changes).toHaveBeenCalledTimes(1);
    expect(store.get().activities[0].detail).toBe('The team **agreed**');
    // The next text waits until 100 ms after that append.
    store.queueDetail('summary-1', ' to');
    vi.advanceTimersByTime(80);
    expect(changes).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(20);
    vi.advanceTimersToNextFrame();
    expect(changes).toHaveBeenCalledTimes(2);
    expect(store.get().activities[0].detail).toBe('The team **agreed** to');
    // A restart of the card comes after the text queued before it.
    store.queueDetail('summary-1', ' late');
    store.startActivity('summary-1', 'Summarizing part 2 of 2...');
    store.queueDetail('summary-1', 'fresh');
    vi.advanceTimersToNextFrame();
    vi.advanceTimersByTime(100);
    vi.advanceTimersToNextFrame();
    expect(store.get().activities).toEqual([
      { id: 'summary-1', label: 'Summarizing part 2 of 2...', status: 'running', detail: 'fresh' },
    ]);
  } finally {
    vi.useRealTimers();
  }
});

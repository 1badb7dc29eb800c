import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { AppRoot } from '../../src/main/AppRoot.jsx';
import { createAppStore, StoresProvider } from '../../src/lib/stores.jsx';
import { setUse24Hour } from '../../src/lib/format.js';
import { deferred, installCore, settle } from './core.js';

const zone = process.env.TZ;
let errors;
beforeEach(() => {
  process.env.TZ = 'UTC';
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  process.env.TZ = zone;
  setUse24Hour(true);
  errors.mockRestore();
});

const session = (id, title, more = {}) => ({
  id, title, status: 'completed', duration_seconds: 60, language: null, audio_file_path: null,
  created_at: '2026-01-05 14:03:00', ...more,
});

// The core's side: sessions in a list, setup done unless told otherwise.
function core({ sessions = [], setup = true, timeFormat = '24h', ...more } = {}) {
  const state = { sessions: [...sessions] };
  const c = installCore({
    get_setting: ({ key }) => (key === 'time_format' ? timeFormat : null),
    get_setup_status: () => ({ setup_completed: setup }),
    get_sessions: () => state.sessions.map((s) => ({ ...s })),
    rename_session: ({ id, title }) => {
      state.sessions = state.sessions.map((s) => (s.id === id ? { ...s, title } : s));
    },
    delete_session: ({ id }) => {
      state.sessions = state.sessions.filter((s) => s.id !== id);
    },
    get_session: ({ id }) => {
      const found = state.sessions.find((s) => s.id === id);
      return found ? { ...found } : null;
    },
    get_recording_status: () => ({ is_recording: false, is_paused: false, duration_seconds: 0, audio_level: 0, session_id: null }),
    ...more,
  });
  c.state = state;
  return c;
}

async function start(store = createAppStore()) {
  const view = render(<StoresProvider appStore={store}><AppRoot /></StoresProvider>);
  await settle(act);
  return { ...view, store };
}

const rowTitles = () => [...document.querySelectorAll('.session-row .sidebar-item-label')].map((e) => e.textContent);
const rowOf = (title) =>
  [...document.querySelectorAll('.session-row')].find((r) => r.querySelector('.sidebar-item-label')?.textContent === title);
const consoleLines = () => errors.mock.calls.map((args) => args.join(' '));

describe('setup gate', () => {
  test('setup not completed: the gate, until setup-complete arrives', async () => {
    const c = core({ setup: false });
    await start();
    expect(screen.getByText('Please complete the setup wizard to get started.')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Parlowen' })).toBeTruthy();
    expect(c.names()).not.toContain('get_sessions');
    c.emit('setup-complete', {});
    await settle(act);
    expect(screen.queryByText('Please complete the setup wizard to get started.')).toBeNull();
    expect(screen.getByText('No recordings yet')).toBeTruthy();
  });

  test('a setup-complete that comes before the answer is not undone by it', async () => {
    const answer = deferred();
    const c = core({ get_setup_status: () => answer.promise });
    render(<StoresProvider appStore={createAppStore()}><AppRoot /></StoresProvider>);
    await settle(act);
    // Still asking: the large spinner.
    expect(document.querySelector('.spinner-lg')).not.toBeNull();
    c.emit('setup-complete', {});
    answer.resolve({ setup_completed: false });
    await settle(act);
    expect(screen.queryByText('Please complete the setup wizard to get started.')).toBeNull();
    expect(screen.getByText('No recordings yet')).toBeTruthy();
  });

  test('a failed status check is written to the console and opens the shell', async () => {
    core({ get_setup_status: () => { throw 'Database error: locked'; } });
    await start();
    expect(consoleLines()).toContain('Failed to check setup status: Database error: locked');
    expect(screen.getByText('No recordings yet')).toBeTruthy();
  });

  test.each([
    ['12h', '01/05/2026'],
    ['24h', '05/01/2026'],
    [null, '05/01/2026'],
  ])('time_format %j: dates like %s', async (timeFormat, date) => {
    core({ timeFormat, sessions: [session(1, 'standup')] });
    await start();
    expect(document.querySelector('.sidebar-item-sublabel').textContent).toBe(date);
  });

  test('a failed time_format read leaves the flag as it was', async () => {
    setUse24Hour(false);
    core({ sessions: [session(1, 'standup')], get_setting: () => { throw 'Database error: locked'; } });
    await start();
    expect(document.querySelector('.sidebar-item-sublabel').textContent).toBe('01/05/2026');
  });
});

describe('sidebar', () => {
  test('search: nothing matches, capitals find small letters, empty shows all', async () => {
    core({ sessions: [session(2, 'weekly standup'), session(1, 'Design review')] });
    await start();
    expect(rowTitles()).toEqual(['weekly standup', 'Design review']);
    const search = screen.getByPlaceholderText('Search...');
    fireEvent.input(search, { target: { value: 'retro' } });
    expect(screen.getByText('No matching sessions')).toBeTruthy();
    fireEvent.input(search, { target: { value: 'STANDUP' } });
    expect(rowTitles()).toEqual(['weekly standup']);
    fireEvent.input(search, { target: { value: '' } });
    expect(rowTitles()).toEqual(['weekly standup', 'Design review']);
  });

  test('a failed load is written to the console and ends the loading state', async () => {
    core({ get_sessions: () => { throw 'Database error: locked'; } });
    await start();
    expect(consoleLines()).toContain('Failed to load sessions: Database error: locked');
    expect(screen.getByText('No recordings yet')).toBeTruthy();
  });

  test('a title is shown as text', async () => {
    core({ sessions: [session(1, '<img src=x onerror="window.hit=1">')] });
    await start();
    expect(rowTitles()).toEqual(['<img src=x onerror="window.hit=1">']);
    expect(document.querySelector('.sidebar img')).toBeNull();
    expect(window.hit).toBeUndefined();
  });

  test.each([
    ['recording-status', { is_recording: true, is_paused: false, duration_seconds: 1, audio_level: 0.2, session_id: 3 }, true],
    ['recording-status', { is_recording: true, is_paused: false, duration_seconds: 1, audio_level: 0.2, session_id: 1 }, false],
    ['recording-status', { is_recording: false, is_paused: false, duration_seconds: 0, audio_level: 0, session_id: null }, true],
    ['session-changed', 3, true],
    ['summary-progress', { session_id: 3, status: 'generating', detail: null }, false],
    ['summary-progress', { session_id: 3, status: 'chunked', detail: '1/2' }, false],
    ['summary-progress', { session_id: 3, status: 'complete', detail: null }, true],
    ['summary-progress', { session_id: 3, status: 'error', detail: 'x' }, true],
  ])('%s %j reloads the list: %s', async (event, payload, reloads) => {
    const c = core({ sessions: [session(1, 'old')] });
    await start();
    c.state.sessions = [session(3, 'Recording 2026-01-05'), ...c.state.sessions];
    c.emit(event, payload);
    await settle(act);
    // The status of a recording comes ten times a second: the list is asked for once.
    if (event === 'recording-status' && payload.is_recording) c.emit(event, payload);
    await settle(act);
    expect(c.callsOf('get_sessions').length).toBe(reloads ? 2 : 1);
    expect(rowTitles()).toEqual(reloads ? ['Recording 2026-01-05', 'old'] : ['old']);
  });

  test('an older answer that arrives last does not replace a newer list', async () => {
    const answers = [];
    const c = core({ sessions: [session(1, 'old')] });
    await start();
    c.handlers.get_sessions = () => {
      const d = deferred();
      answers.push(d);
      return d.promise;
    };
    const last = { is_recording: false, is_paused: false, duration_seconds: 0, audio_level: 0, session_id: null };
    c.emit('recording-status', last);
    c.emit('recording-status', last);
    await settle(act);
    answers[1].resolve([session(2, 'newest'), session(1, 'old')]);
    await settle(act);
    answers[0].resolve([session(1, 'old')]);
    await settle(act);
    expect(rowTitles()).toEqual(['newest', 'old']);
  });

  test('session-changed of a listed session replaces its row in place, without a reload', async () => {
    const c = core({ sessions: [session(3, 'three'), session(2, 'two'), session(1, 'one')] });
    await start();
    const others = [rowOf('three'), rowOf('one')];
    c.state.sessions = c.state.sessions.map((s) => (s.id === 2 ? { ...s, title: 'two renamed', status: 'transcribing' } : s));
    c.emit('session-changed', 2);
    await settle(act);
    expect(c.callsOf('get_sessions').length).toBe(1);
    expect(c.callsOf('get_session')).toEqual([{ id: 2 }]);
    expect(rowTitles()).toEqual(['three', 'two renamed', 'one']);
    expect(rowOf('two renamed').querySelector('.spin')).not.toBeNull();
    expect([rowOf('three'), rowOf('one')]).toEqual(others);
  });

  test.each([
    ['a session that is gone', () => null],
    ['a failed read', () => Promise.reject('database is locked')],
  ])('session-changed for %s loads the whole list', async (_, answer) => {
    const c = core({ sessions: [session(2, 'two'), session(1, 'one')], get_session: answer });
    await start();
    c.state.sessions = [session(1, 'one')];
    c.emit('session-changed', 2);
    await settle(act);
    expect(c.callsOf('get_sessions').length).toBe(2);
    expect(rowTitles()).toEqual(['one']);
  });

  test('a row read after a load started is kept when that load answers later', async () => {
    const c = core({ sessions: [session(2, 'two'), session(1, 'one')] });
    await start();
    const load = deferred();
    c.handlers.get_sessions = () => load.promise;
    c.emit('recording-status', { is_recording: false, is_paused: false, duration_seconds: 0, audio_level: 0, session_id: null });
    c.state.sessions = [session(2, 'two'), session(1, 'one renamed')];
    c.emit('session-changed', 1);
    await settle(act);
    expect(rowTitles()).toEqual(['two', 'one renamed']);
    load.resolve([session(3, 'new'), session(2, 'two'), session(1, 'one')]);
    await settle(act);
    expect(rowTitles()).toEqual(['new', 'two', 'one renamed']);
  });

  test('a click selects a session; Settings switches the view', async () => {
    core({ sessions: [session(2, 'two'), session(1, 'one')] });
    const { store } = await start();
    fireEvent.click(rowOf('one').querySelector('.sidebar-item'));
    expect(store.get()).toMatchObject({ currentView: 'history', selectedSessionId: 1 });
    expect(document.querySelector('.sidebar-item-active').textContent).toContain('one');
    expect(document.querySelector('.content .detail-title').textContent).toBe('one');
    fireEvent.click(screen.getByText('Settings'));
    expect(store.get().currentView).toBe('settings');
    expect(document.querySelector('.session-row .sidebar-item-active')).toBeNull();
    fireEvent.click(rowOf('two').querySelector('.sidebar-item'));
    expect(store.get()).toMatchObject({ currentView: 'history', selectedSessionId: 2 });
  });
});

describe('delete', () => {
  test('"Delete" asks, "Cancel" sends nothing, "Confirm" deletes and clears the selection', async () => {
    const c = core({ sessions: [session(2, 'two'), session(1, 'one')] });
    const { store } = await start();
    fireEvent.click(rowOf('one').querySelector('.sidebar-item'));
    const row = () => rowOf('one');
    fireEvent.click(row().querySelector('[aria-label="Delete"]'));
    expect(row().textContent).toContain('Delete?');
    expect(store.get().selectedSessionId).toBe(1);
    fireEvent.click(row().querySelector('[aria-label="Cancel"]'));
    expect(row().textContent).not.toContain('Delete?');
    fireEvent.click(row().querySelector('[aria-label="Delete"]'));
    fireEvent.click(row().querySelector('[aria-label="Confirm"]'));
    await settle(act);
    expect(c.callsOf('delete_session')).toEqual([{ id: 1 }]);
    expect(store.get().selectedSessionId).toBeNull();
    expect(rowTitles()).toEqual(['two']);
    expect(document.querySelector('.content .empty-state-title').textContent).toBe('Select a session');
  });

  test('deleting another session keeps the selection', async () => {
    core({ sessions: [session(2, 'two'), session(1, 'one')] });
    const { store } = await start();
    fireEvent.click(rowOf('one').querySelector('.sidebar-item'));
    const row = rowOf('two');
    fireEvent.click(row.querySelector('[aria-label="Delete"]'));
    fireEvent.click(row.querySelector('[aria-label="Confirm"]'));
    await settle(act);
    expect(store.get().selectedSessionId).toBe(1);
    expect(rowTitles()).toEqual(['one']);
  });

  test('a failed delete is written to the console; the list stays and the question closes', async () => {
    const c = core({ sessions: [session(1, 'one')], delete_session: () => { throw 'Database error: locked'; } });
    await start();
    const row = () => rowOf('one');
    fireEvent.click(row().querySelector('[aria-label="Delete"]'));
    fireEvent.click(row().querySelector('[aria-label="Confirm"]'));
    await settle(act);
    expect(consoleLines()).toContain('Failed to delete: Database error: locked');
    expect(rowTitles()).toEqual(['one']);
    expect(row().textContent).not.toContain('Delete?');
    expect(c.callsOf('get_sessions').length).toBe(1);
  });
});

describe('keyboard', () => {
  test('the focus goes back to the control that began a rename or a cancelled delete', async () => {
    const c = core({ sessions: [session(1, 'standup')] });
    await start();
    const row = () => rowOf('standup') ?? rowOf('retro');
    fireEvent.click(row().querySelector('[aria-label="Rename"]'));
    fireEvent.input(document.querySelector('.rename-input'), { target: { value: 'retro' } });
    fireEvent.keyDown(document.querySelector('.rename-input'), { key: 'Enter' });
    await settle(act);
    expect(c.callsOf('rename_session')).toEqual([{ id: 1, title: 'retro' }]);
    expect(document.activeElement).toBe(row().querySelector('[aria-label="Rename"]'));

    // "Delete" gives the focus to "Cancel"; Escape cancels and gives it back to "Delete".
    fireEvent.click(row().querySelector('[aria-label="Delete"]'));
    await settle(act);
    expect(document.activeElement).toBe(row().querySelector('[aria-label="Cancel"]'));
    fireEvent.keyDown(document.activeElement, { key: 'Escape' });
    await settle(act);
    expect(row().textContent).not.toContain('Delete?');
    expect(document.activeElement).toBe(row().querySelector('[aria-label="Delete"]'));
    expect(c.callsOf('delete_session')).toEqual([]);
  });

  test('leaving the rename field for another control keeps the focus there', async () => {
    core({ sessions: [session(2, 'two'), session(1, 'one')] });
    await start();
    fireEvent.click(rowOf('one').querySelector('[aria-label="Rename"]'));
    const other = rowOf('two').querySelector('.sidebar-item');
    other.focus();
    await settle(act);
    expect(document.querySelector('.rename-input')).toBeNull();
    expect(document.activeElement).toBe(other);
  });
});

describe('rename', () => {
  const field = () => document.querySelector('.rename-input');

  test('the field holds the title, focused and selected', async () => {
    core({ sessions: [session(1, 'standup')] });
    await start();
    fireEvent.click(document.querySelector('[aria-label="Rename"]'));
    expect(field().value).toBe('standup');
    expect(document.activeElement).toBe(field());
    expect([field().selectionStart, field().selectionEnd]).toEqual([0, 7]);
  });

  // Each case: what the user types, then the keys and the leaving of the field in order.
  test.each([
    ['Enter commits the trimmed title', '  retro  ', ['Enter', 'blur'], [{ id: 1, title: 'retro' }]],
    ['Enter twice commits once', 'retro', ['Enter', 'Enter', 'blur'], [{ id: 1, title: 'retro' }]],
    ['leaving the field commits', 'retro', ['blur'], [{ id: 1, title: 'retro' }]],
    ['Escape discards, also when the field then loses the focus', 'retro', ['Escape', 'blur'], []],
    ['blanks send nothing', '   ', ['Enter'], []],
    ['the same title sends nothing', ' standup ', ['Enter'], []],
  ])('%s', async (_, text, steps, sent) => {
    const c = core({ sessions: [session(1, 'standup')] });
    await start();
    fireEvent.click(document.querySelector('[aria-label="Rename"]'));
    const input = field();
    fireEvent.input(input, { target: { value: text } });
    for (const step of steps) {
      if (step === 'blur') fireEvent.blur(input);
      else fireEvent.keyDown(input, { key: step });
    }
    await settle(act);
    expect(c.callsOf('rename_session')).toEqual(sent);
    expect(field()).toBeNull();
    expect(rowTitles()).toEqual([sent.length ? 'retro' : 'standup']);
    expect(c.callsOf('get_sessions').length).toBe(sent.length ? 2 : 1);
  });

  test('a failed rename is written to the console and the row returns', async () => {
    core({ sessions: [session(1, 'standup')], rename_session: () => { throw 'Database error: locked'; } });
    await start();
    fireEvent.click(document.querySelector('[aria-label="Rename"]'));
    fireEvent.input(field(), { target: { value: 'retro' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    await settle(act);
    expect(consoleLines()).toContain('Failed to rename: Database error: locked');
    expect(rowTitles()).toEqual(['standup']);
  });
});

describe('long lists', () => {
  const many = (n) => Array.from({ length: n }, (_, i) => session(n - i, `Meeting ${n - i}${(n - i) % 2 ? ' odd' : ''}`));
  const area = () => document.querySelector('.sessions');
  const view = (clientHeight) => {
    Object.defineProperty(area(), 'clientHeight', { value: clientHeight, configurable: true });
  };
  const scrollTo = async (top) => {
    area().scrollTop = top;
    fireEvent.scroll(area());
    await settle(act, 2);
  };
  const numbers = () => rowTitles().map((t) => Number(t.split(' ')[1]));

  test('only the rows in view are drawn, and those around them; the list keeps the height of all', async () => {
    core({ sessions: many(5000) });
    await start();
    view(460); // ten rows
    await scrollTo(0);
    expect(numbers()).toEqual(Array.from({ length: 16 }, (_, i) => 5000 - i));
    expect(document.querySelector('.sessions-list').style.height).toBe(`${5000 * 46}px`);
    await scrollTo(46 * 1000 + 10);
    const drawn = numbers();
    expect(drawn.length).toBe(23);
    expect(drawn[0]).toBe(5000 - 994);
    expect(drawn).toContain(5000 - 1000);
    expect(drawn).toContain(5000 - 1010);
    expect(document.querySelector('.sessions-list').style.paddingTop).toBe(`${994 * 46}px`);
    await scrollTo(46 * 5000);
    expect(numbers().at(-1)).toBe(1);
  });

  test('the first draw holds the rows of the view the area had before them, and none is thrown away', async () => {
    const answer = deferred();
    core({ get_sessions: () => answer.promise });
    await start();
    view(460);
    const removed = [];
    const note = (records) => {
      for (const r of records) for (const node of r.removedNodes) if (node.classList?.contains('session-row')) removed.push(node);
    };
    const rows = new MutationObserver(note);
    rows.observe(document.body, { childList: true, subtree: true });
    answer.resolve(many(2000));
    await settle(act);
    note(rows.takeRecords());
    rows.disconnect();
    expect(numbers()).toEqual(Array.from({ length: 16 }, (_, i) => 2000 - i));
    expect(removed).toEqual([]);
  });

  test('the search filters first; the window runs over the matches', async () => {
    const { store } = await (async () => {
      core({ sessions: many(1000) });
      return start();
    })();
    view(460);
    await act(() => store.setSearchQuery('ODD'));
    await settle(act, 2);
    expect(document.querySelector('.sessions-list').dataset.count).toBe('500');
    await scrollTo(46 * 100);
    expect(numbers()[0]).toBe(999 - 2 * 94);
    expect(rowTitles().every((t) => t.endsWith(' odd'))).toBe(true);
    await act(() => store.setSearchQuery('Meeting 77 '));
    await settle(act, 2);
    expect(rowTitles()).toEqual(['Meeting 77 odd']);
  });
});

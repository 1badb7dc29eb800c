import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { PLACEHOLDER_MODEL_HOST, SetupWizard } from '../../src/setup/SetupWizard.jsx';
import { placeList } from '../../src/setup/ModelPicker.jsx';
import { formatBytes, tierBadge } from '../../src/setup/format.js';
import { deferred, fakeHeights, installCore, settle } from './core.js';

let errors;
beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  errors.mockRestore();
  vi.useRealTimers();
});
const consoleLines = () => errors.mock.calls.map((args) => args.join(' '));

const model = (id, type, name, size, metadata) => ({
  id, model_type: type, display_name: name, file_size_bytes: size, status: 'available', is_selected: false,
  metadata: metadata === undefined ? null : JSON.stringify(metadata),
});
const transcription = [
  model('whisper-small-en', 'transcription', 'Small (English)', 466000000, { tier: 'standard', ram: '~1 GB', description: 'Good balance' }),
  model('whisper-tiny-en', 'transcription', 'Tiny (English)', 75000000, { tier: 'lite', ram: '~390 MB' }),
  model('whisper-plain', 'transcription', 'Plain', 1000, undefined),
];
const summarization = [
  model('qwen3-4b-q4', 'summarization', 'Qwen3 4B (Default)', 2500000000, { tier: 'default', ram: '~4 GB' }),
  model('phi-4-mini-q4', 'summarization', 'Phi-4 Mini (Long Context)', 2490000000, { tier: 'long_context' }),
];

// The core: downloads answer when the test says so (or at once), each by its own deferred.
function core(more = {}) {
  const pending = new Map();
  const answer = (id) => {
    const d = deferred();
    pending.set(id, d);
    return d.promise;
  };
  const c = installCore({
    get_models_by_type: ({ modelType }) => (modelType === 'transcription' ? transcription : summarization),
    download_model: ({ modelId }) => answer(modelId),
    download_llama_server: () => answer('llama-server'),
    select_model: () => null,
    complete_setup: () => null,
    'plugin:event|emit': () => null,
    'plugin:window|hide': () => null,
    'plugin:window|set_size': () => null,
    ...more,
  });
  c.succeed = (id) => pending.get(id).resolve(null);
  c.fail = (id, text) => pending.get(id).reject(text);
  c.pendingIds = () => [...pending.keys()];
  c.clearPending = () => pending.clear();
  return c;
}

async function start() {
  const view = render(<SetupWizard />);
  await settle(act);
  return view;
}
const click = async (name) => {
  fireEvent.click(screen.getByRole('button', { name }));
  await settle(act);
};
const rows = () =>
  [...document.querySelectorAll('.download-item')].map((el) => ({
    id: el.dataset.modelId,
    name: el.querySelector('.download-name').textContent,
    status: el.querySelector('.download-status').textContent,
    error: el.querySelector('.download-error-text')?.textContent,
    bar: el.querySelector('.progress-fill')?.style.width,
  }));
const button = () => document.querySelector('.setup-actions .btn');

describe('texts', () => {
  test('formatBytes', () => {
    const cases = [[0, '0 B'], [999, '999 B'], [1000, '1 KB'], [512000, '512 KB'], [999499, '999 KB'],
      [1500000, '2 MB'], [466000000, '466 MB'], [1e9, '1.0 GB'], [2500000000, '2.5 GB']];
    for (const [bytes, text] of cases) expect(formatBytes(bytes), String(bytes)).toBe(text);
  });
  test('tier badges', () => {
    const cases = [['lite', 'Lightweight', 'default'], ['standard', 'Recommended', 'success'], ['default', 'Recommended', 'success'],
      ['pro', 'High Quality', 'warning'], ['quality', 'High Quality', 'warning'], ['multilingual', 'Multilingual', 'default'],
      ['long_context', 'Long Meetings', 'default'], ['experimental', 'experimental', 'default']];
    for (const [tier, text, variant] of cases) expect(tierBadge(tier)).toEqual({ text, variant });
  });
});

describe('start of the page', () => {
  test('the pickers show the default models; outside macOS no permission is read', async () => {
    const c = core();
    await start();
    expect(screen.getByText("Let's get you set up")).toBeTruthy();
    expect(screen.queryByText('Permissions')).toBeNull();
    expect(c.names()).not.toContain('check_permissions');
    expect(c.callsOf('get_models_by_type')).toEqual([{ modelType: 'transcription' }, { modelType: 'summarization' }]);
    const [first, second] = document.querySelectorAll('.picker-button');
    expect(first.textContent).toBe('Small (English)Recommended466 MB · ~1 GB RAM');
    expect(second.textContent).toBe('Qwen3 4B (Default)Recommended2.5 GB · ~4 GB RAM');
    expect(screen.getByRole('button', { name: 'Download & Get Started' })).toBeTruthy();
  });

  test('a build that names the placeholder model host says so; one that names a host does not', async () => {
    const at = (host) => (list) => list.map((m) => ({ ...m, download_url: `https://${host}/${m.id}.bin` }));
    const cases = [
      [at(PLACEHOLDER_MODEL_HOST), true],
      [at('localhost:8443'), false],
      [at('models.parlowen.app.example.org'), false],
      [(list) => list.map((m) => ({ ...m, download_url: 'not a url' })), false],
    ];
    for (const [urls, says] of cases) {
      core({ get_models_by_type: ({ modelType }) => urls(modelType === 'transcription' ? transcription : summarization) });
      const view = await start();
      const note = document.querySelector('.setup-no-host');
      expect(Boolean(note), urls([transcription[0]])[0].download_url).toBe(says);
      if (says) expect(note.textContent).toContain('This build names no model host');
      view.unmount();
    }
  });

  test('the placeholder host is the build default of the model host', () => {
    const lists = readFileSync(join(__dirname, '../../../CMakeLists.txt'), 'utf8');
    expect(lists).toMatch(new RegExp(`set\\(PARLOWEN_MODEL_HOST "${PLACEHOLDER_MODEL_HOST.replaceAll('.', '\\.')}"`));
  });

  test('a failed model list leaves both pickers empty', async () => {
    core({ get_models_by_type: ({ modelType }) => { if (modelType === 'summarization') throw 'database is locked'; return transcription; } });
    await start();
    expect([...document.querySelectorAll('.picker-name')].map((e) => e.textContent)).toEqual(['Select a model', 'Select a model']);
    expect(consoleLines()).toContain('Failed to load models: database is locked');
  });

  test('the window is 680 wide, as high as the content and never below 300', async () => {
    let height = 120;
    const heights = fakeHeights(() => height);
    try {
      const c = core();
      await start();
      for (height of [640.2, 640.4]) act(() => heights.resize());
      expect(c.callsOf('plugin:window|set_size').map((a) => a.value)).toEqual([{ width: 680, height: 300 }, { width: 680, height: 641 }]);
    } finally {
      heights.restore();
    }
  });
});

describe('model picker', () => {
  // jsdom lays nothing out: the open list's natural height is given.
  let listHeight = 0;
  beforeEach(() => {
    listHeight = 0;
    Object.defineProperty(HTMLUListElement.prototype, 'scrollHeight', { configurable: true, get: () => listHeight });
  });
  afterEach(() => {
    delete HTMLUListElement.prototype.scrollHeight;
  });
  const open = (which, bottom, innerHeight, natural = 300) => {
    const btn = document.querySelectorAll('.picker-button')[which];
    btn.getBoundingClientRect = () => ({ top: bottom - 50, bottom, left: 0, right: 300, width: 300, height: 50 });
    window.innerHeight = innerHeight;
    listHeight = natural;
    fireEvent.click(btn);
  };

  // [button top, bottom, window height, list's natural height] → [upwards, room]
  test.each([
    ['fits whole below', 100, 150, 600, 200, false, 260],
    ['fits whole above only', 400, 450, 600, 200, true, 260],
    ['a short list fits below in a little room', 176, 232, 337, 60, false, 97],
    // The wizard at its own size: neither side holds the list; the roomier one, inside the window.
    ['the wizard at its own size', 176, 232, 337, 300, true, 168],
    ['more room below', 60, 110, 337, 300, false, 219],
    ['no room either side', 4, 60, 70, 300, false, 2],
  ])('a list placed: %s', (_, top, bottom, height, natural, upwards, room) => {
    expect(placeList({ top, bottom }, height, natural)).toEqual({ upwards, room });
  });

  test('opens below with room, above without; picks and closes; a press outside closes', async () => {
    core();
    await start();
    open(0, 300, 600);
    expect(document.querySelector('.picker-list').classList.contains('picker-down')).toBe(true);
    const options = [...document.querySelectorAll('.picker-option')];
    expect(options.map((o) => o.textContent)).toEqual([
      'Small (English)Recommended466 MB · ~1 GB RAMGood balance', 'Tiny (English)Lightweight75 MB · ~390 MB RAM', 'Plain1000 B']);
    expect(options[0].getAttribute('aria-selected')).toBe('true');
    // No tier, no badge.
    expect(options[2].querySelector('.badge')).toBeNull();
    fireEvent.click(options[1]);
    expect(document.querySelector('.picker-list')).toBeNull();
    expect(document.querySelector('.picker-name').textContent).toBe('Tiny (English)');

    open(1, 400, 600);
    const list = document.querySelector('.picker-list');
    expect(list.classList.contains('picker-up')).toBe(true);
    expect(list.style.maxHeight).toBe('260px');
    expect(document.activeElement).toBe(list);
    expect(screen.getByText('Long Meetings')).toBeTruthy();
    fireEvent.mouseDown(document.querySelector('.setup-heading'));
    expect(document.querySelector('.picker-list')).toBeNull();
  });

  test('from the keyboard: arrows, Home and End move, Enter picks, Escape and Tab close; one list at a time', async () => {
    core();
    await start();
    const [first, second] = document.querySelectorAll('.picker-button');
    const list = () => document.querySelector('[role="listbox"]');
    const active = () => document.getElementById(list().getAttribute('aria-activedescendant')).querySelector('.picker-name').textContent;
    const key = (k) => fireEvent.keyDown(document.activeElement, { key: k });
    const name = (which) => document.querySelectorAll('.picker-name')[which].textContent;

    expect(screen.getByRole('button', { name: /^Transcription Small \(English\)/ })).toBe(first);
    first.focus();
    key('ArrowDown');
    expect(document.activeElement).toBe(list());
    expect(first.getAttribute('aria-expanded')).toBe('true');
    expect(document.getElementById(list().getAttribute('aria-labelledby')).textContent).toBe('Transcription');
    // The moves start at the pick and stop at the ends.
    const seen = [active()];
    for (const k of ['ArrowUp', 'ArrowDown', 'End', 'ArrowDown', 'Home', 'ArrowDown']) {
      key(k);
      seen.push(active());
    }
    expect(seen).toEqual(['Small (English)', 'Small (English)', 'Tiny (English)', 'Plain', 'Plain', 'Small (English)', 'Tiny (English)']);
    key('Enter');
    expect(list()).toBeNull();
    expect(name(0)).toBe('Tiny (English)');
    expect(document.activeElement).toBe(first);

    // Escape and Tab close without picking; the focus is back on the button.
    for (const closing of ['Escape', 'Tab']) {
      key('ArrowUp');
      key('End');
      expect(active()).toBe('Plain');
      key(closing);
      expect(list()).toBeNull();
      expect(name(0)).toBe('Tiny (English)');
      expect(document.activeElement).toBe(first);
    }

    // Moving the focus to the other picker closes this one's list.
    key('ArrowDown');
    fireEvent.focusOut(list(), { relatedTarget: second });
    expect(list()).toBeNull();
    fireEvent.click(second);
    expect(document.querySelectorAll('[role="listbox"]').length).toBe(1);
    key('End');
    key('Enter');
    expect(name(1)).toBe('Phi-4 Mini (Long Context)');
    expect(document.activeElement).toBe(second);

    // Opened with the mouse and closed by a key: the button, focused again, shows its ring
    // until the focus or a press moves on.
    const ring = () => second.classList.contains('picker-ring');
    for (const closing of ['Escape', 'Enter']) {
      fireEvent.mouseDown(second);
      fireEvent.click(second);
      expect(ring()).toBe(false);
      key(closing);
      expect(document.activeElement).toBe(second);
      expect(ring()).toBe(true);
    }
    fireEvent.mouseDown(second);
    expect(ring()).toBe(false);
    fireEvent.click(second);
    fireEvent.click(document.querySelector('.picker-option'));
    expect(ring()).toBe(false);
    key('ArrowDown');
    key('Escape');
    fireEvent.blur(second);
    expect(ring()).toBe(false);
  });
});

describe('a run', () => {
  test('all three downloads at once with progress; then selection, countdown, completion and the start state again', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const c = core();
    await start();
    await click('Download & Get Started');
    expect(c.pendingIds()).toEqual(['whisper-small-en', 'qwen3-4b-q4', 'llama-server']);
    expect(c.callsOf('download_llama_server')).toEqual([{}]);
    expect(rows().map((r) => [r.name, r.status])).toEqual([
      ['Small (English)', '0 B / 466 MB'], ['Qwen3 4B (Default)', '0 B / 2.5 GB'], ['Inference Engine', '0 B']]);
    expect(button().textContent).toBe('Downloading models...');
    expect(button().disabled).toBe(true);

    c.emit('model-download-progress', { model_id: 'llama-server', downloaded_bytes: 512000, total_bytes: null, progress: 0 });
    c.emit('model-download-progress', { model_id: 'whisper-small-en', downloaded_bytes: 233000000, total_bytes: 466000000, progress: 0.5 });
    await settle(act);
    expect(rows().map((r) => [r.status, r.bar])).toEqual([['233 MB / 466 MB', '50%'], ['0 B / 2.5 GB', '0%'], ['512 KB', '0%']]);

    c.succeed('whisper-small-en');
    await settle(act);
    // A late report does not take a finished item back.
    c.emit('model-download-progress', { model_id: 'whisper-small-en', downloaded_bytes: 400000000, total_bytes: 466000000, progress: 0.8 });
    await settle(act);
    expect(rows()[0]).toMatchObject({ status: ' Complete', bar: '100%' });
    expect(c.names()).not.toContain('select_model');

    c.succeed('qwen3-4b-q4');
    c.succeed('llama-server');
    await settle(act);
    expect(c.callsOf('select_model')).toEqual([
      { modelId: 'whisper-small-en', modelType: 'transcription' }, { modelId: 'qwen3-4b-q4', modelType: 'summarization' }]);
    expect(button().textContent).toBe('Opening in 5...');
    await act(() => vi.advanceTimersByTime(4000));
    expect(button().textContent).toBe('Opening in 1...');
    expect(c.names()).not.toContain('complete_setup');
    await act(() => vi.advanceTimersByTime(1000));
    await settle(act);
    const names = c.names();
    // The main page hears before the core shows its window (at complete_setup).
    const done = names.indexOf('plugin:event|emit');
    expect(names.slice(done, done + 3)).toEqual(['plugin:event|emit', 'complete_setup', 'plugin:window|hide']);
    // The page starts afresh: the lists are read again.
    expect(names.slice(done + 3).filter((n) => n === 'get_models_by_type')).toHaveLength(2);
    expect(c.callsOf('plugin:event|emit')).toEqual([{ event: 'setup-complete', payload: {} }]);
    // Back at the start, for another showing of the window.
    expect(screen.getByRole('button', { name: 'Download & Get Started' })).toBeTruthy();
    expect(document.querySelector('.download-list')).toBeNull();
    await act(() => vi.advanceTimersByTime(10000));
    expect(c.callsOf('complete_setup')).toHaveLength(1);
  });

  test('the engine fails alone: its row shows the error, the models are selected, setup completes', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const c = core();
    await start();
    await click('Download & Get Started');
    c.succeed('whisper-small-en');
    c.succeed('qwen3-4b-q4');
    c.fail('llama-server', 'Failed to download llama-server: Download failed with status: 404 Not Found');
    await settle(act);
    expect(rows()[2]).toMatchObject({ status: 'Error', error: 'Failed to download llama-server: Download failed with status: 404 Not Found' });
    expect(c.callsOf('select_model')).toHaveLength(2);
    expect(button().textContent).toBe('Opening in 5...');
    await act(() => vi.advanceTimersByTime(5000));
    await settle(act);
    expect(c.callsOf('complete_setup')).toHaveLength(1);
  });

  test('a model fails: the line and both buttons; the retry repeats the failed items only and selects the run\'s models', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const c = core();
    await start();
    await click('Download & Get Started');
    c.succeed('whisper-small-en');
    c.fail('qwen3-4b-q4', 'SHA-256 mismatch: expected aa, got bb');
    c.fail('llama-server', 'Failed to download llama-server: boom');
    await settle(act);
    expect(screen.getByText('Some downloads failed. You can retry or change your model selection.')).toBeTruthy();
    expect(rows().map((r) => r.status)).toEqual([' Complete', 'Error', 'Error']);
    expect(c.names()).not.toContain('select_model');

    // The picker changes after the run: the retry still selects what the run downloaded.
    fireEvent.click(document.querySelectorAll('.picker-button')[0]);
    fireEvent.click(screen.getByText('Tiny (English)'));
    c.clearPending();
    await click('Retry Failed Downloads');
    expect(c.pendingIds()).toEqual(['qwen3-4b-q4', 'llama-server']);
    expect(c.callsOf('download_model').map((a) => a.modelId)).toEqual(['whisper-small-en', 'qwen3-4b-q4', 'qwen3-4b-q4']);
    expect(c.callsOf('download_llama_server')).toEqual([{}, {}]);
    expect(rows().map((r) => [r.status, r.error])).toEqual([[' Complete', undefined], ['0 B / 2.5 GB', undefined], ['0 B', undefined]]);
    expect(button().textContent).toBe('Downloading models...');

    c.succeed('qwen3-4b-q4');
    c.succeed('llama-server');
    await settle(act);
    expect(c.callsOf('select_model')).toEqual([
      { modelId: 'whisper-small-en', modelType: 'transcription' }, { modelId: 'qwen3-4b-q4', modelType: 'summarization' }]);
    expect(button().textContent).toBe('Opening in 5...');
  });

  test('a retry that fails again keeps the buttons; "Change Selection" returns to the pickers', async () => {
    const c = core();
    await start();
    await click('Download & Get Started');
    c.fail('whisper-small-en', 'Download failed with status: 404 Not Found');
    c.succeed('qwen3-4b-q4');
    c.succeed('llama-server');
    await settle(act);
    c.clearPending();
    await click('Retry Failed Downloads');
    expect(c.pendingIds()).toEqual(['whisper-small-en']);
    c.fail('whisper-small-en', 'Download failed with status: 404 Not Found');
    await settle(act);
    expect(rows()[0]).toMatchObject({ status: 'Error', error: 'Download failed with status: 404 Not Found' });
    expect(screen.getByRole('button', { name: 'Retry Failed Downloads' })).toBeTruthy();

    await click('Change Selection');
    expect(document.querySelector('.download-list')).toBeNull();
    expect(screen.queryByText('Some downloads failed. You can retry or change your model selection.')).toBeNull();
    expect(screen.getByRole('button', { name: 'Download & Get Started' })).toBeTruthy();
    expect(c.names()).not.toContain('select_model');
  });
});

describe('the countdown finishes once', () => {
  async function counting(more) {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const c = core(more);
    await start();
    await click('Download & Get Started');
    for (const id of ['whisper-small-en', 'qwen3-4b-q4', 'llama-server']) c.succeed(id);
    await settle(act);
    return c;
  }

  test('a click at 3 s finishes at once; further clicks and ticks do nothing', async () => {
    const completing = deferred();
    const c = await counting({ complete_setup: () => completing.promise });
    await act(() => vi.advanceTimersByTime(2000));
    expect(button().textContent).toBe('Opening in 3...');
    fireEvent.click(button());
    fireEvent.click(button());
    await act(() => vi.advanceTimersByTime(5000));
    fireEvent.click(button());
    await settle(act);
    expect(c.callsOf('complete_setup')).toHaveLength(1);
    expect(c.callsOf('plugin:event|emit')).toHaveLength(1);
    completing.resolve(null);
    await settle(act);
    expect(c.callsOf('plugin:window|hide')).toHaveLength(1);
  });

  test('a failed completion leaves the window; the button finishes again', async () => {
    let fails = true;
    const c = await counting({ complete_setup: () => { if (fails) throw 'Database error: disk I/O error'; return null; } });
    await act(() => vi.advanceTimersByTime(5000));
    await settle(act);
    expect(consoleLines()).toContain('Failed to complete setup: Database error: disk I/O error');
    expect(c.names()).not.toContain('plugin:window|hide');
    expect(button().textContent).toBe('Opening in 0...');
    fails = false;
    fireEvent.click(button());
    await settle(act);
    expect(c.callsOf('complete_setup')).toHaveLength(2);
    expect(c.callsOf('plugin:event|emit')).toHaveLength(2);
    expect(c.callsOf('plugin:window|hide')).toHaveLength(1);
  });

  test('a failed selection is written down and the countdown runs all the same', async () => {
    const c = await counting({ select_model: () => { throw 'Cannot select a model that is not downloaded'; } });
    expect(c.callsOf('select_model')).toHaveLength(1);
    expect(consoleLines()).toContain('Failed to select models: Cannot select a model that is not downloaded');
    expect(button().textContent).toBe('Opening in 5...');
  });
});

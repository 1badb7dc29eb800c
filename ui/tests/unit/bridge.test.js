import { describe, expect, test, vi } from 'vitest';
import { emit, emitTo, forwardConsoleToLog, invoke, listen, openUrl, subscription, windowByLabel, getVersion, exit, relaunch, checkUpdate } from '../../src/lib/bridge.js';
import { installCore } from './core.js';

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('invoke', () => {
  test('resolves with the answer and rejects with the error text', async () => {
    installCore({ get_setting: ({ key }) => `value of ${key}`, stop_recording: () => { throw 'Not recording'; } });
    await expect(invoke('get_setting', { key: 'time_format' })).resolves.toBe('value of time_format');
    await expect(invoke('stop_recording')).rejects.toBe('Not recording');
  });

  test('without the bridge it rejects with a text', async () => {
    await expect(invoke('get_sessions')).rejects.toBe('The command bridge is not available');
  });

  test('a command without arguments sends an empty object', async () => {
    const core = installCore({ get_sessions: () => [] });
    await invoke('get_sessions');
    expect(core.calls).toEqual([{ cmd: 'get_sessions', args: {} }]);
  });
});

describe('events', () => {
  test('a listener gets each payload until it unsubscribes', async () => {
    const got = [];
    const unlisten = await listen('session-changed', (e) => got.push(e));
    window.__parlowenEvent('session-changed', 7);
    window.__parlowenEvent('other-event', 8);
    unlisten();
    window.__parlowenEvent('session-changed', 9);
    expect(got).toEqual([{ event: 'session-changed', payload: 7 }]);
  });

  test('a subscription ended before it completed is ended when it completes', async () => {
    const fn = vi.fn();
    const stop = subscription('recording-status', fn);
    stop();
    await tick();
    window.__parlowenEvent('recording-status', { is_recording: true });
    expect(fn).not.toHaveBeenCalled();
  });

  test('a subscription ended after it completed hears nothing more', async () => {
    const fn = vi.fn();
    const stop = subscription('recording-status', fn);
    await tick();
    window.__parlowenEvent('recording-status', 1);
    stop();
    window.__parlowenEvent('recording-status', 2);
    expect(fn.mock.calls.map(([e]) => e.payload)).toEqual([1]);
  });
});

test.each([
  ['emit to all', () => emit('setup-complete'), 'plugin:event|emit', { event: 'setup-complete', payload: {} }],
  ['emit to one', () => emitTo('update', 'check-update'), 'plugin:event|emit_to', { label: 'update', event: 'check-update', payload: {} }],
  ['hide', () => windowByLabel().hide(), 'plugin:window|hide', { label: 'main' }],
  ['show by label', () => windowByLabel('setup').show(), 'plugin:window|show', { label: 'setup' }],
  ['focus', () => windowByLabel('update').setFocus(), 'plugin:window|set_focus', { label: 'update' }],
  ['close', () => windowByLabel().close(), 'plugin:window|close', { label: 'main' }],
  ['visible', () => windowByLabel().isVisible(), 'plugin:window|is_visible', { label: 'main' }],
  ['size', () => windowByLabel().setSize(600, 400), 'plugin:window|set_size', { label: 'main', value: { width: 600, height: 400 } }],
  ['drag', () => windowByLabel().startDragging(), 'plugin:window|start_dragging', { label: 'main' }],
  ['version', () => getVersion(), 'plugin:app|version', {}],
  ['open a URL', () => openUrl('https://example.org'), 'plugin:opener|open_url', { url: 'https://example.org' }],
  ['exit', () => exit(), 'plugin:process|exit', {}],
  ['restart', () => relaunch(), 'plugin:process|restart', {}],
  ['update check', () => checkUpdate(), 'plugin:updater|check', {}],
])('shell operation: %s', async (_, call, cmd, args) => {
  const core = installCore({ [cmd]: () => null });
  await call();
  expect(core.calls).toEqual([{ cmd, args }]);
});

describe('console forwarding', () => {
  const lines = (core) => core.callsOf('log_from_frontend');

  test('sends each console line once, with its level and text', async () => {
    const core = installCore({ log_from_frontend: () => null });
    const quiet = ['error', 'warn', 'log', 'info'].map((n) => vi.spyOn(console, n).mockImplementation(() => {}));
    forwardConsoleToLog();
    forwardConsoleToLog();
    const error = new Error('x');
    const loop = { name: 'loop' };
    loop.self = loop;
    console.error(error);
    console.warn('Failed to load sessions:', 'Database error: locked', 3);
    console.log({ a: [1, 'b'] }, null);
    console.log(loop);
    console.info('not forwarded');
    // A lead that the error repeats is written once; one it does not repeat stays.
    console.error('Transcription failed:', 'Transcription failed: Whisper model not found: /m.bin');
    console.error('Transcription failed:', new Error('Transcription failed: Invalid model path encoding'));
    console.error('Failed to rename:', 'Failed to rename the file');
    await tick();
    expect(lines(core).slice(0, 4)).toEqual([
      { level: 'error', message: `x\n${error.stack}` },
      { level: 'warn', message: 'Failed to load sessions: Database error: locked 3' },
      { level: 'info', message: '{"a":[1,"b"]} null' },
      { level: 'info', message: '[object Object]' },
    ]);
    expect(lines(core)[4]).toEqual({ level: 'error', message: 'Transcription failed: Whisper model not found: /m.bin' });
    expect(lines(core)[5].message).toMatch(/^Transcription failed: Invalid model path encoding\n/);
    expect(lines(core)[6].message).toBe('Failed to rename: Failed to rename the file');
    // The console's own functions ran too.
    expect(quiet[0]).toHaveBeenCalledWith(error);

    // A failing log call is dropped: no retry and no console line about it.
    core.handlers.log_from_frontend = () => { throw 'the log is gone'; };
    quiet[0].mockClear();
    console.error('once');
    await tick();
    await tick();
    expect(lines(core).length).toBe(8);
    expect(quiet[0].mock.calls).toEqual([['once']]);
  });
});

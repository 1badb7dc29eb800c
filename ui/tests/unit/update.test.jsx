import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { UpdateDialog, downloadMeter } from '../../src/update/UpdateDialog.jsx';
import { UpdatesSection } from '../../src/settings/UpdatesSection.jsx';
import { ToastProvider } from '../../src/components/Toasts.jsx';
import { updateProgressEvent } from '../../src/lib/bridge.js';
import { deferred, fakeHeights, installCore, settle } from './core.js';

let errors;
beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => errors.mockRestore());

const update = (more = {}) => ({ version: '1.6.0', body: '## What is new\n\n- faster', ...more });

// The updater: each check answers the next of `checks` (a value, or a function that may throw).
function core({ checks = [update()], install, ...more } = {}) {
  let n = 0;
  const c = installCore({
    'plugin:updater|check': () => {
      const next = checks[Math.min(n++, checks.length - 1)];
      return typeof next === 'function' ? next() : next;
    },
    'plugin:updater|download_and_install': install ?? (() => null),
    'plugin:window|set_size': () => null,
    'plugin:process|restart': () => null,
    ...more,
  });
  return c;
}

async function dialog() {
  render(<UpdateDialog />);
  await settle(act);
}
const body = () => document.querySelector('.update-body');
const state = () => body().dataset.state;
const checkUpdate = async (c) => {
  c.emit('check-update', {});
  await settle(act);
};

describe('update dialog', () => {
  test('waits, then a check shows the version, the notes and the button', async () => {
    const c = core();
    await dialog();
    expect(body().textContent).toBe('Waiting...');
    await checkUpdate(c);
    expect(state()).toBe('available');
    expect(document.querySelector('.update-version').textContent).toBe('Version v1.6.0 is available.');
    expect(document.querySelector('.update-notes h2').textContent).toBe('What is new');
    expect(screen.getByRole('button', { name: 'Download & Install' })).toBeTruthy();
  });

  test('a check in flight shows "Checking for updates..." under a heading that offers nothing yet', async () => {
    const answer = deferred();
    const c = core({ checks: [() => answer.promise, update()] });
    const heading = () => screen.getByRole('heading', { level: 1 }).textContent;
    await dialog();
    expect(heading()).toBe('Checking for Updates');
    await checkUpdate(c);
    expect(body().textContent).toBe('Checking for updates...');
    expect(heading()).toBe('Checking for Updates');
    answer.resolve(null);
    await settle(act);
    expect(body().textContent).toBe('No update available.');
    expect(heading()).toBe('Software Update');
    await checkUpdate(c);
    expect(heading()).toBe('Update Available');
  });

  test('the outcomes of a check', async () => {
    const cases = [
      [update({ body: null }), 'available', 'Version v1.6.0 is available.Download & Install'],
      [null, 'error', 'No update available.'],
      [() => { throw 'error sending request for url'; }, 'error', 'Update check failed: error sending request for url'],
    ];
    for (const [answer, expected, text] of cases) {
      const c = core({ checks: [answer] });
      const view = render(<UpdateDialog />);
      await settle(act);
      await checkUpdate(c);
      expect(state()).toBe(expected);
      expect(body().textContent).toBe(text);
      expect(document.querySelector('.update-notes')).toBeNull();
      view.unmount();
    }
  });

  test('download and install with progress, then "Restart Now"', async () => {
    const installing = deferred();
    const c = core({ install: () => installing.promise });
    await dialog();
    await checkUpdate(c);
    fireEvent.click(screen.getByRole('button', { name: 'Download & Install' }));
    await settle(act);
    expect(state()).toBe('downloading');
    expect(c.names().filter((n) => n === 'plugin:updater|check')).toHaveLength(2);
    const label = () => document.querySelector('.progress-label').textContent;
    expect(label()).toBe('Downloading update...0%');
    c.emit(updateProgressEvent, { event: 'Started', data: { contentLength: 3000 } });
    c.emit(updateProgressEvent, { event: 'Progress', data: { chunkLength: 1000 } });
    await settle(act);
    expect(label()).toBe('Downloading update...33%');
    expect(document.querySelector('.update-version').textContent).toBe('Version v1.6.0');
    c.emit(updateProgressEvent, { event: 'Progress', data: { chunkLength: 2000 } });
    c.emit(updateProgressEvent, { event: 'Finished' });
    installing.resolve(null);
    await settle(act);
    expect(state()).toBe('ready');
    expect(screen.getByText('Update installed. Restart to apply.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Restart Now' }));
    await settle(act);
    expect(c.names()).toContain('plugin:process|restart');
  });

  test('the percent of a download', () => {
    const run = (events) => {
      const meter = downloadMeter();
      return events.map((e) => meter(e));
    };
    // No content length: 0 % until "Finished".
    expect(run([{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 500 } }, { event: 'Finished' }])).toEqual([0, 0, 100]);
    expect(run([{ event: 'Started', data: { contentLength: 0 } }, { event: 'Progress', data: { chunkLength: 5 } }])).toEqual([0, 0]);
    expect(run([{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 1 } },
      { event: 'Progress', data: { chunkLength: 100 } }, { event: 'Progress', data: { chunkLength: 99 } }])).toEqual([0, 1, 51, 100]);
  });

  test('failures of the download end in their message; a new check starts afresh', async () => {
    const cases = [
      [{ checks: [update(), null] }, 'Update is no longer available.'],
      [{ checks: [update(), () => { throw 'timed out'; }] }, 'Download failed: timed out'],
      [{ install: () => { throw 'signature verification failed'; } }, 'Download failed: signature verification failed'],
    ];
    for (const [setup, text] of cases) {
      const c = core(setup);
      const view = render(<UpdateDialog />);
      await settle(act);
      await checkUpdate(c);
      fireEvent.click(screen.getByRole('button', { name: 'Download & Install' }));
      await settle(act);
      expect(body().textContent).toBe(text);
      view.unmount();
    }
    expect(consoleLines()).toEqual([]);
  });

  test('an answer of an earlier check changes nothing', async () => {
    const first = deferred();
    const c = core({ checks: [() => first.promise, update({ version: '1.7.0' })] });
    await dialog();
    await checkUpdate(c);
    await checkUpdate(c);
    first.resolve(null);
    await settle(act);
    expect(document.querySelector('.update-version').textContent).toBe('Version v1.7.0 is available.');
  });

  test('the window is 500 wide and 150 to 420 high', async () => {
    let height = 90;
    const heights = fakeHeights(() => height);
    try {
      const c = core();
      await dialog();
      for (height of [260.5, 900, 1200]) act(() => heights.resize());
      expect(c.callsOf('plugin:window|set_size').map((a) => a.value)).toEqual([
        { width: 500, height: 150 }, { width: 500, height: 261 }, { width: 500, height: 420 }]);
    } finally {
      heights.restore();
    }
  });
});

const consoleLines = () => errors.mock.calls.map((args) => args.join(' '));

describe('updates section', () => {
  async function section(more) {
    const c = installCore({ 'plugin:app|version': () => '1.5.1', ...more });
    render(<ToastProvider><UpdatesSection /></ToastProvider>);
    await settle(act);
    return c;
  }

  test('the version, and a found update opens the update window', async () => {
    const answer = deferred();
    const c = await section({
      'plugin:updater|check': () => answer.promise,
      'plugin:event|emit_to': () => null,
      'plugin:window|show': () => null,
      'plugin:window|set_focus': () => null,
    });
    expect(screen.getByText('Current version: v1.5.1')).toBeTruthy();
    const button = screen.getByRole('button', { name: 'Check for updates' });
    fireEvent.click(button);
    await settle(act);
    expect(button.disabled).toBe(true);
    answer.resolve(update());
    await settle(act);
    expect(button.disabled).toBe(false);
    const names = c.names();
    expect(names.slice(names.indexOf('plugin:event|emit_to'))).toEqual(['plugin:event|emit_to', 'plugin:window|show', 'plugin:window|set_focus']);
    expect(c.callsOf('plugin:event|emit_to')).toEqual([{ label: 'update', event: 'check-update', payload: {} }]);
    expect(c.callsOf('plugin:window|show')).toEqual([{ label: 'update' }]);
  });

  test('"..." until the version is known; the toasts of a check', async () => {
    const version = deferred();
    let answer = () => null;
    await section({ 'plugin:app|version': () => version.promise, 'plugin:updater|check': () => answer() });
    expect(screen.getByText('Current version: ...')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle(act);
    expect(screen.getByText("You're on the latest version.")).toBeTruthy();
    answer = () => { throw 'Updates are not available in this build'; };
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle(act);
    expect(screen.getByText('Update check failed: Updates are not available in this build')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Check for updates' }).disabled).toBe(false);
  });
});

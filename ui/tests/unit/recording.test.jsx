import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { AudioWaveIndicator, RecordingControls } from '../../src/recording/RecordingControls.jsx';
import { RecorderOverlay } from '../../src/recording/RecorderOverlay.jsx';
import { deferred, installCore, settle } from './core.js';

let errors;
beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => errors.mockRestore());

const status = (is_recording, is_paused = false, duration_seconds = 0, audio_level = 0, session_id = null) => ({
  is_recording, is_paused, duration_seconds, audio_level, session_id,
});
const idle = status(false);
const consoleLines = () => errors.mock.calls.map((args) => args.join(' '));

function core(more = {}) {
  return installCore({
    get_recording_status: () => idle,
    start_recording: () => status(true, false, 0, 0, 5),
    stop_recording: () => status(false, false, 12.5, 0, null),
    pause_recording: () => null,
    resume_recording: () => null,
    cancel_recording: () => idle,
    'plugin:window|hide': () => null,
    'plugin:window|start_dragging': () => null,
    ...more,
  });
}

const button = (name) => screen.queryByRole('button', { name });
const badge = () => document.querySelector('.rec-badge')?.textContent ?? null;
const timer = () => document.querySelector('.rec-timer')?.textContent ?? null;
const bars = () => document.querySelectorAll('.wave-bar').length;

describe('following the recorder', () => {
  test('statuses from anywhere: recording, paused, then the final idle status', async () => {
    const c = core();
    render(<RecorderOverlay />);
    await settle(act);
    expect(button('Start Recording')).toBeTruthy();
    c.emit('recording-status', status(true, false, 5.7, 0.4, 5));
    await settle(act);
    expect([badge(), timer()]).toEqual(['REC', '00:05']);
    expect(document.querySelector('.rec-dot-pulse')).not.toBeNull();
    expect(document.querySelector('.wave-active')).not.toBeNull();
    expect(button('Pause')).toBeTruthy();
    c.emit('recording-status', status(true, true, 3725, 0.4, 5));
    await settle(act);
    expect([badge(), timer()]).toEqual(['Paused', '01:02:05']);
    expect(document.querySelector('.rec-dot-pulse')).toBeNull();
    expect(document.querySelector('.wave-active')).toBeNull();
    expect(bars()).toBe(4);
    expect([button('Pause'), !!button('Resume')]).toEqual([null, true]);
    c.emit('recording-status', idle);
    await settle(act);
    expect(button('Start Recording')).toBeTruthy();
    expect(badge()).toBeNull();
  });

  test('the answer at start shows a recording that runs', async () => {
    core({ get_recording_status: () => status(true, false, 61, 0.3) });
    render(<RecordingControls />);
    await settle(act);
    expect([badge(), timer()]).toEqual(['REC', '01:01']);
  });

  test('an answer older than a status event does not override it', async () => {
    const answer = deferred();
    const c = core({ get_recording_status: () => answer.promise });
    render(<RecordingControls />);
    await settle(act);
    // The recording stops while the question is under way; the answer still says recording.
    c.emit('recording-status', idle);
    answer.resolve(status(true, false, 4, 0.5));
    await settle(act);
    expect(button('Start Recording')).toBeTruthy();
    expect(badge()).toBeNull();
  });

  test('a failed status question leaves the idle look', async () => {
    core({ get_recording_status: () => { throw 'poisoned lock: another task failed inside'; } });
    render(<RecordingControls />);
    await settle(act);
    expect(button('Start Recording')).toBeTruthy();
    expect(consoleLines().some((l) => l.endsWith('poisoned lock: another task failed inside'))).toBe(true);
  });

  test('the compact controls have no wave bars', async () => {
    core({ get_recording_status: () => status(true, false, 1, 0.5) });
    render(<RecordingControls compact />);
    await settle(act);
    expect(badge()).toBe('REC');
    expect(bars()).toBe(0);
  });
});

describe('operations', () => {
  test('start, pause, resume and stop', async () => {
    const c = core();
    render(<RecordingControls />);
    await settle(act);
    fireEvent.click(button('Start Recording'));
    await settle(act);
    expect(badge()).toBe('REC');
    fireEvent.click(button('Pause'));
    await settle(act);
    expect(badge()).toBe('Paused');
    fireEvent.click(button('Resume'));
    await settle(act);
    expect(badge()).toBe('REC');
    fireEvent.click(button('Stop recording'));
    await settle(act);
    expect(button('Start Recording')).toBeTruthy();
    expect(c.names().filter((n) => n !== 'get_recording_status')).toEqual([
      'start_recording', 'pause_recording', 'resume_recording', 'stop_recording',
    ]);
    expect(c.callsOf('start_recording')).toEqual([{}]);
  });

  test('"Discard recording" cancels at once, without asking', async () => {
    const c = core({ get_recording_status: () => status(true, true, 10, 0) });
    render(<RecordingControls />);
    await settle(act);
    fireEvent.click(button('Discard recording'));
    await settle(act);
    expect(c.callsOf('cancel_recording')).toEqual([{}]);
    expect(button('Start Recording')).toBeTruthy();
  });

  // What is on screen before, the button, the command that fails and its console line.
  test.each([
    [idle, 'Start Recording', 'start_recording', 'Already recording', 'Failed to start recording: Already recording'],
    [status(true), 'Stop recording', 'stop_recording', 'Not recording', 'Failed to stop recording: Not recording'],
    [status(true), 'Pause', 'pause_recording', 'Not recording', 'Failed to pause recording: Not recording'],
    [status(true, true), 'Resume', 'resume_recording', 'Not paused', 'Failed to resume recording: Not paused'],
    [status(true), 'Discard recording', 'cancel_recording', 'Not recording', 'Failed to cancel recording: Not recording'],
  ])('a failed command changes nothing: %#', async (before, name, command, text, line) => {
    core({ get_recording_status: () => before, [command]: () => { throw text; } });
    render(<RecordingControls />);
    await settle(act);
    const look = document.body.innerHTML;
    fireEvent.click(button(name));
    await settle(act);
    expect(document.body.innerHTML).toBe(look);
    expect(consoleLines()).toEqual([line]);
  });
});

describe('the overlay', () => {
  test('the close button hides the overlay window; the pill drags it', async () => {
    window.history.replaceState({}, '', '/overlay.html');
    const c = core({ get_recording_status: () => status(true, false, 3, 0.5) });
    render(<RecorderOverlay />);
    await settle(act);
    fireEvent.mouseDown(document.querySelector('.pill'), { button: 0 });
    fireEvent.mouseDown(button('Pause'), { button: 0 });
    fireEvent.click(button('Close'));
    await settle(act);
    expect(c.calls.filter((x) => x.cmd.startsWith('plugin:'))).toEqual([
      { cmd: 'plugin:window|start_dragging', args: { label: 'overlay' } },
      { cmd: 'plugin:window|hide', args: { label: 'overlay' } },
    ]);
    expect(c.callsOf('cancel_recording')).toEqual([]);
    window.history.replaceState({}, '', '/');
  });
});

describe('wave bars', () => {
  test.each([
    [0, false],
    [0.01, false],
    [0.0101, true],
    [1, true],
  ])('level %s moves them: %s', (level, moving) => {
    const { container } = render(<AudioWaveIndicator level={level} />);
    const all = [...container.querySelectorAll('.wave-bar')];
    expect(all.length).toBe(4);
    expect(container.querySelector('.wave').classList.contains('wave-active')).toBe(moving);
    const timing = all.map((b) => [b.style.animationDuration, b.style.animationDelay]);
    expect(timing).toEqual(
      moving ? [['350ms', '0ms'], ['500ms', '120ms'], ['350ms', '240ms'], ['500ms', '360ms']] : all.map(() => ['', '']),
    );
  });
});

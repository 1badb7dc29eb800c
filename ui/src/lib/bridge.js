// The page side of the command bridge: commands, events and the shell's operations.
import { events } from './protocol.js';

function handler() {
  return window.webkit?.messageHandlers?.parlowen;
}

// Calls a command of the core; resolves with its JSON answer, rejects with its error text.
export async function invoke(cmd, args = {}) {
  const h = handler();
  if (!h) throw 'The command bridge is not available';
  const answer = await h.postMessage({ cmd, args });
  if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
  return answer ? answer.ok : null;
}

const listeners = new Map();

// The shell delivers every event here.
window.__parlowenEvent = (event, payload) => {
  for (const fn of [...(listeners.get(event) ?? [])]) fn({ event, payload });
};

// Subscribes to an event; resolves with the function that unsubscribes.
export async function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  const entry = (e) => fn(e);
  listeners.get(event).add(entry);
  return () => listeners.get(event)?.delete(entry);
}

// A subscription owned by a view: `subscribe` runs it, the answered cleanup ends it, also
// when the subscription completes only after the view went away.
export function subscription(event, fn) {
  let gone = false;
  let stop = null;
  listen(event, fn).then((unlisten) => {
    if (gone) unlisten();
    else stop = unlisten;
  });
  return () => {
    gone = true;
    if (stop) stop();
  };
}

// Window-to-window events: to every window, or to one by label.
export const emit = (event, payload = {}) => invoke('plugin:event|emit', { event, payload });
export const emitTo = (label, event, payload = {}) => invoke('plugin:event|emit_to', { label, event, payload });

const labels = { '/index.html': 'main', '/': 'main', '/setup.html': 'setup', '/overlay.html': 'overlay', '/update.html': 'update' };

// The label of this page's window.
export function ownLabel() {
  return labels[window.location.pathname] ?? 'main';
}

// A window by label (this page's own by default) and its operations.
export function windowByLabel(label = ownLabel()) {
  const op = (name, args = {}) => invoke(`plugin:window|${name}`, { label, ...args });
  return {
    label,
    show: () => op('show'),
    hide: () => op('hide'),
    close: () => op('close'),
    setFocus: () => op('set_focus'),
    isVisible: () => op('is_visible'),
    setSize: (width, height) => op('set_size', { value: { width, height } }),
    startDragging: () => op('start_dragging'),
  };
}

export const getVersion = () => invoke('plugin:app|version');
export const openUrl = (url) => invoke('plugin:opener|open_url', { url });
export const exit = () => invoke('plugin:process|exit');
export const relaunch = () => invoke('plugin:process|restart');
export const checkUpdate = () => invoke('plugin:updater|check');

// The shell's progress of an update download, to the window that started it:
// {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}},
// {event: "Finished"}.
export const updateProgressEvent = events.updateDownloadProgress;

// Downloads and installs the update the last check found; `onEvent` hears its progress.
export async function downloadAndInstall(onEvent) {
  const stop = await listen(updateProgressEvent, ({ payload }) => onEvent(payload));
  try {
    return await invoke('plugin:updater|download_and_install');
  } finally {
    stop();
  }
}

// The URL under which a media element plays the file at `path` (only recordings are served).
export const assetUrl = (path) => invoke('shell:asset_url', { path });

export const isMac = () => navigator.userAgent.includes('Mac');

function text(arg) {
  if (arg instanceof Error) return `${arg.message}\n${arg.stack ?? ''}`;
  if (arg !== null && typeof arg === 'object') {
    try {
      return JSON.stringify(arg);
    } catch {
      return String(arg);
    }
  }
  return String(arg);
}

// A console line as the log takes it: the arguments' texts, space-separated, where a lead text
// ("Transcription failed:") that the error after it already begins with is written once.
function logLine(args) {
  const parts = args.map(text);
  if (parts.length > 1 && typeof args[0] === 'string' && args[0].endsWith(':') && parts[1].startsWith(args[0])) {
    parts.shift();
  }
  return parts.join(' ');
}

let forwarding = false;

// Sends the console's error, warning and log lines to the program's log as well.
export function forwardConsoleToLog() {
  if (forwarding) return;
  forwarding = true;
  for (const [name, level] of [['error', 'error'], ['warn', 'warn'], ['log', 'info']]) {
    const original = console[name].bind(console);
    console[name] = (...args) => {
      original(...args);
      invoke('log_from_frontend', { level, message: logLine(args) }).catch(() => {});
    };
  }
}

// Accelerator texts of the global shortcut, as the shortcut recorder writes and shows them:
// optional modifiers "CmdOrCtrl", "Shift", "Alt" in this order, then one key, joined by "+".
import { isMac } from '../lib/bridge.js';

const modifierKeys = new Set(['Control', 'Shift', 'Alt', 'Meta']);
const modifierCodes = new Set([
  'ControlLeft',
  'ControlRight',
  'ShiftLeft',
  'ShiftRight',
  'AltLeft',
  'AltRight',
  'MetaLeft',
  'MetaRight',
]);

const namedKeys = new Set(['Space', 'Enter', 'Tab', 'Backspace', 'Delete', 'Escape', 'Home', 'End', 'PageUp', 'PageDown']);
const arrows = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' };
// The character on each of these keys of a US layout.
const punctuation = {
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backquote: '`',
};

// The accelerator's key for a physical key code, or null.
export function keyCodeToAcceleratorKey(code) {
  if (typeof code !== 'string') return null;
  let m = code.match(/^Key([A-Za-z])$/);
  if (m) return m[1].toUpperCase();
  m = code.match(/^Digit(\d)$/);
  if (m) return m[1];
  m = code.match(/^Numpad(\d)$/);
  if (m) return `num${m[1]}`;
  if (/^F\d{1,2}$/.test(code)) return code;
  if (namedKeys.has(code)) return code;
  if (arrows[code]) return arrows[code];
  return punctuation[code] ?? null;
}

// The accelerator of a key press, or null (a modifier alone, a key it cannot name, no modifier).
export function eventToAccelerator(e) {
  if (modifierKeys.has(e.key) || modifierCodes.has(e.code)) return null;
  const key = keyCodeToAcceleratorKey(e.code);
  if (!key) return null;
  const ctrl = e.metaKey || e.ctrlKey;
  if (!ctrl && !e.shiftKey && !e.altKey) return null;
  const parts = [];
  if (ctrl) parts.push('CmdOrCtrl');
  if (e.shiftKey) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  parts.push(key);
  return parts.join('+');
}

const labels = () =>
  isMac() ? { CmdOrCtrl: '⌘', Shift: '⇧', Alt: '⌥' } : { CmdOrCtrl: 'Ctrl', Shift: 'Shift', Alt: 'Alt' };

// The modifiers held during an event, as their cap labels.
export function heldModifierLabels(e) {
  const l = labels();
  const held = [];
  if (e.metaKey || e.ctrlKey) held.push(l.CmdOrCtrl);
  if (e.shiftKey) held.push(l.Shift);
  if (e.altKey) held.push(l.Alt);
  return held;
}

// The caps of an accelerator text: [{ label, modifier }].
export function acceleratorToKeycaps(accelerator) {
  const l = labels();
  return accelerator.split('+').map((part) => (l[part] ? { label: l[part], modifier: true } : { label: part, modifier: false }));
}

// Every physical key code that `keyCodeToAcceleratorKey` names.
export function acceleratorKeyCodes() {
  const codes = [];
  for (let c = 65; c <= 90; c += 1) codes.push(`Key${String.fromCharCode(c)}`);
  for (let d = 0; d <= 9; d += 1) codes.push(`Digit${d}`, `Numpad${d}`);
  for (let f = 1; f <= 24; f += 1) codes.push(`F${f}`);
  codes.push(...namedKeys, ...Object.keys(arrows), ...Object.keys(punctuation));
  return codes;
}

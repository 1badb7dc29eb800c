// Shows an accelerator as key caps and records a new one: while capturing, it takes every key
// press and release before the rest of the page. The combination registered as the global
// shortcut at that moment is grabbed by X before the page sees it, so capturing it again
// shows nothing (the value would not change anyway).
import { useEffect, useRef, useState } from 'preact/hooks';
import { Keycap } from './components.jsx';
import { acceleratorToKeycaps, eventToAccelerator, heldModifierLabels } from '../settings/shortcut.js';

export function ShortcutRecorder({ value, error, disabled = false, onChange }) {
  const [capturing, setCapturing] = useState(false);
  const [held, setHeld] = useState([]);
  const button = useRef(null);
  const change = useRef(onChange);
  change.current = onChange;

  useEffect(() => {
    if (!capturing) return undefined;
    const stop = () => {
      setCapturing(false);
      setHeld([]);
    };
    const key = (e) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.type === 'keydown') {
        if (e.key === 'Escape' || e.code === 'Escape') {
          stop();
          return;
        }
        const accelerator = eventToAccelerator(e);
        if (accelerator) {
          stop();
          change.current?.(accelerator);
          return;
        }
      }
      setHeld(heldModifierLabels(e));
    };
    const press = (e) => {
      if (!button.current?.contains(e.target)) stop();
    };
    window.addEventListener('keydown', key, true);
    window.addEventListener('keyup', key, true);
    window.addEventListener('mousedown', press, true);
    return () => {
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('keyup', key, true);
      window.removeEventListener('mousedown', press, true);
    };
  }, [capturing]);

  useEffect(() => {
    if (disabled) setCapturing(false);
  }, [disabled]);

  let shown;
  if (capturing) {
    shown = held.length ? (
      held.map((label) => (
        <Keycap key={label} modifier>
          {label}
        </Keycap>
      ))
    ) : (
      <span class="shortcut-placeholder">Press shortcut...</span>
    );
  } else if (value) {
    shown = acceleratorToKeycaps(value).map((cap, i) => (
      <Keycap key={i} modifier={cap.modifier}>
        {cap.label}
      </Keycap>
    ));
  } else {
    shown = <span class="shortcut-placeholder">No shortcut set</span>;
  }

  return (
    <div class="shortcut-recorder">
      <button
        ref={button}
        type="button"
        class={['shortcut-button', capturing && 'shortcut-capturing'].filter(Boolean).join(' ')}
        disabled={disabled}
        onClick={() => {
          if (!disabled) setCapturing((c) => !c);
          setHeld([]);
        }}
      >
        {shown}
      </button>
      {error && <p class="shortcut-error">{error}</p>}
    </div>
  );
}

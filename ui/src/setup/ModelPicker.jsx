import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Check, ChevronDown } from 'lucide-preact';
import { Badge } from '../components/components.jsx';
import { formatSize, parseMetadata } from '../lib/format.js';
import { tierBadge } from './format.js';

const LIST_MAX = 260;
const LIST_GAP = 8;

// Where the list of natural height `wanted` opens from a button at `rect` in a window
// `height` high: below if it fits whole there, else above if it fits whole there, else on
// the side with more room; its `room` never reaches past the window's edge.
export function placeList(rect, height, wanted) {
  const below = height - rect.bottom - LIST_GAP;
  const above = rect.top - LIST_GAP;
  const want = Math.min(LIST_MAX, wanted);
  const upwards = want > below && (want <= above || above > below);
  return { upwards, room: Math.max(0, Math.min(LIST_MAX, upwards ? above : below)) };
}

function TierBadge({ tier }) {
  if (tier === undefined || tier === null) return null;
  const { text, variant } = tierBadge(tier);
  return <Badge variant={variant}>{text}</Badge>;
}

function SizeLine({ model, meta }) {
  return (
    <span class="picker-size">
      {formatSize(model.file_size_bytes)}
      {meta.ram !== undefined && meta.ram !== null && ` · ${meta.ram} RAM`}
    </span>
  );
}

// One model of a type, picked from a list that opens below the button, or above it when
// it fits better there; it opens at its first model. From the keyboard: Up, Down, Enter or Space open
// the list; in it Up, Down, Home and End move, Enter picks, Escape and Tab close.
// The list closes when the focus or a mouse press goes elsewhere, so one is open at a time.
export function ModelPicker({ title, description, models, value, onChange }) {
  const [open, setOpen] = useState(false);
  const [upwards, setUpwards] = useState(false);
  const [room, setRoom] = useState(null);
  const [active, setActive] = useState(0);
  // Closed from the keyboard: the button shows its ring, which the engine leaves out for a
  // focus given by the page after a list opened with the mouse.
  const [ring, setRing] = useState(false);
  const root = useRef(null);
  const button = useRef(null);
  const list = useRef(null);
  const id = useId();
  const titleId = `${id}-title`;
  const optionId = (i) => `${id}-option-${i}`;
  const picked = models.find((m) => m.id === value);
  const pickedMeta = parseMetadata(picked?.metadata);

  useEffect(() => {
    if (!open) return undefined;
    const outside = (e) => {
      if (root.current && !root.current.contains(e.target)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  // The list is measured at its natural height, hidden, then placed and focused.
  useLayoutEffect(() => {
    if (!open || !list.current) return;
    if (room === null) {
      const place = placeList(button.current.getBoundingClientRect(), window.innerHeight, list.current.scrollHeight);
      setUpwards(place.upwards);
      setRoom(place.room);
    } else {
      list.current.focus({ preventScroll: true });
    }
  }, [open, room]);

  // A move from the keyboard keeps the active model in view, inside the list only.
  const moved = useRef(false);
  useEffect(() => {
    if (!open || !moved.current) return;
    const el = list.current;
    const option = document.getElementById(optionId(active));
    if (!el || !option) return;
    if (option.offsetTop < el.scrollTop) el.scrollTop = option.offsetTop;
    else if (option.offsetTop + option.offsetHeight > el.scrollTop + el.clientHeight)
      el.scrollTop = option.offsetTop + option.offsetHeight - el.clientHeight;
  }, [open, active]);

  const show = () => {
    moved.current = false;
    setRoom(null);
    setActive(Math.max(0, models.findIndex((m) => m.id === value)));
    setOpen(true);
  };
  // Closed from the list: the focus goes back to the button.
  const close = (byKey = false) => {
    setRing(byKey);
    button.current?.focus();
    setOpen(false);
  };
  const pick = (m, byKey = false) => {
    onChange(m.id);
    close(byKey);
  };

  const onButtonKey = (e) => {
    if (open || models.length === 0 || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return;
    e.preventDefault();
    show();
  };
  const onListKey = (e) => {
    const last = models.length - 1;
    const moves = { ArrowDown: Math.min(last, active + 1), ArrowUp: Math.max(0, active - 1), Home: 0, End: last };
    if (e.key in moves) {
      e.preventDefault();
      moved.current = true;
      setActive(moves[e.key]);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (models[active]) pick(models[active], true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === 'Tab') {
      // Tab goes on from the button, to the next control or the one before.
      close();
    }
  };
  const onFocusOut = (e) => {
    if (open && e.relatedTarget && root.current && !root.current.contains(e.relatedTarget)) setOpen(false);
  };

  return (
    <div class="picker" ref={root} onFocusOut={onFocusOut}>
      <p class="picker-title" id={titleId}>
        {title}
      </p>
      <p class="picker-description">{description}</p>
      <div class="picker-anchor">
        <button
          type="button"
          ref={button}
          id={`${id}-button`}
          class={`picker-button${open ? ' picker-open' : ''}${ring ? ' picker-ring' : ''}`}
          aria-haspopup="listbox"
          aria-expanded={open ? 'true' : 'false'}
          aria-labelledby={`${titleId} ${id}-button`}
          onClick={() => (open ? setOpen(false) : show())}
          onKeyDown={onButtonKey}
          onBlur={() => setRing(false)}
          onMouseDown={() => setRing(false)}
        >
          <span class="picker-main">
            <span class="picker-name-row">
              <span class="picker-name">{picked ? picked.display_name : 'Select a model'}</span>
              {picked && <TierBadge tier={pickedMeta.tier} />}
            </span>
            {picked && <SizeLine model={picked} meta={pickedMeta} />}
          </span>
          <ChevronDown size={16} class="picker-chevron" aria-hidden="true" />
        </button>
        {open && (
          <ul
            ref={list}
            class={`picker-list ${upwards ? 'picker-up' : 'picker-down'}`}
            style={room === null ? { visibility: 'hidden' } : { maxHeight: `${room}px` }}
            role="listbox"
            tabIndex={0}
            aria-labelledby={titleId}
            aria-activedescendant={models[active] ? optionId(active) : undefined}
            onKeyDown={onListKey}
          >
            {models.map((m, i) => {
              const meta = parseMetadata(m.metadata);
              const selected = m.id === value;
              return (
                <li
                  key={m.id}
                  id={optionId(i)}
                  role="option"
                  aria-selected={selected ? 'true' : 'false'}
                  class={`picker-option${selected ? ' picker-option-picked' : ''}${i === active ? ' picker-option-active' : ''}`}
                  onMouseMove={() => i !== active && setActive(i)}
                  onClick={() => pick(m)}
                >
                  <span class="picker-main">
                    <span class="picker-name-row">
                      <span class="picker-name">{m.display_name}</span>
                      <TierBadge tier={meta.tier} />
                    </span>
                    <SizeLine model={m} meta={meta} />
                    {meta.description && <span class="picker-option-description">{meta.description}</span>}
                  </span>
                  {selected && <Check size={16} class="picker-check" aria-hidden="true" />}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}

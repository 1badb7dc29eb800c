import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { Check, ChevronDown } from 'lucide-preact';
import { Badge } from '../components/components.jsx';
import { formatSize, parseMetadata } from '../lib/format.js';
import { tierBadge } from './format.js';

// Below this much room under the button the list opens upwards.
export const ROOM_BELOW = 280;
const LIST_MAX = 260;
const LIST_MIN = 120;
const LIST_GAP = 8;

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
// the window has too little room below. From the keyboard: Up, Down, Enter or Space open
// the list; in it Up, Down, Home and End move, Enter picks, Escape and Tab close.
// The list closes when the focus or a mouse press goes elsewhere, so one is open at a time.
export function ModelPicker({ title, description, models, value, onChange }) {
  const [open, setOpen] = useState(false);
  const [upwards, setUpwards] = useState(false);
  const [room, setRoom] = useState(LIST_MAX);
  const [active, setActive] = useState(0);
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
    list.current?.focus();
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);

  useEffect(() => {
    if (open) document.getElementById(optionId(active))?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active]);

  const show = () => {
    const rect = button.current.getBoundingClientRect();
    const below = window.innerHeight - rect.bottom;
    const up = below < ROOM_BELOW;
    setUpwards(up);
    // The list stays inside the window.
    setRoom(Math.max(LIST_MIN, Math.min(LIST_MAX, (up ? rect.top : below) - LIST_GAP)));
    setActive(Math.max(0, models.findIndex((m) => m.id === value)));
    setOpen(true);
  };
  // Closed from the list: the focus goes back to the button.
  const close = () => {
    button.current?.focus();
    setOpen(false);
  };
  const pick = (m) => {
    onChange(m.id);
    close();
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
      setActive(moves[e.key]);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (models[active]) pick(models[active]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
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
          class={`picker-button${open ? ' picker-open' : ''}`}
          aria-haspopup="listbox"
          aria-expanded={open ? 'true' : 'false'}
          aria-labelledby={`${titleId} ${id}-button`}
          onClick={() => (open ? setOpen(false) : show())}
          onKeyDown={onButtonKey}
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
            style={{ maxHeight: `${room}px` }}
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

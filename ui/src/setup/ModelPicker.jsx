import { useEffect, useRef, useState } from 'preact/hooks';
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
// the window has too little room below.
export function ModelPicker({ title, description, models, value, onChange }) {
  const [open, setOpen] = useState(false);
  const [upwards, setUpwards] = useState(false);
  const [room, setRoom] = useState(LIST_MAX);
  const root = useRef(null);
  const button = useRef(null);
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

  const toggle = () => {
    if (!open) {
      const rect = button.current.getBoundingClientRect();
      const below = window.innerHeight - rect.bottom;
      const up = below < ROOM_BELOW;
      setUpwards(up);
      // The list stays inside the window.
      setRoom(Math.max(LIST_MIN, Math.min(LIST_MAX, (up ? rect.top : below) - LIST_GAP)));
    }
    setOpen(!open);
  };

  return (
    <div class="picker" ref={root}>
      <p class="picker-title">{title}</p>
      <p class="picker-description">{description}</p>
      <div class="picker-anchor">
        <button type="button" ref={button} class={`picker-button${open ? ' picker-open' : ''}`} aria-expanded={open} onClick={toggle}>
          <span class="picker-main">
            <span class="picker-name-row">
              <span class="picker-name">{picked ? picked.display_name : 'Select a model'}</span>
              {picked && <TierBadge tier={pickedMeta.tier} />}
            </span>
            {picked && <SizeLine model={picked} meta={pickedMeta} />}
          </span>
          <ChevronDown size={16} class="picker-chevron" />
        </button>
        {open && (
          <ul class={`picker-list ${upwards ? 'picker-up' : 'picker-down'}`} style={{ maxHeight: `${room}px` }} role="listbox">
            {models.map((m) => {
              const meta = parseMetadata(m.metadata);
              const selected = m.id === value;
              return (
                <li
                  key={m.id}
                  role="option"
                  aria-selected={selected}
                  class={`picker-option${selected ? ' picker-option-picked' : ''}`}
                  onClick={() => {
                    onChange(m.id);
                    setOpen(false);
                  }}
                >
                  <span class="picker-main">
                    <span class="picker-name-row">
                      <span class="picker-name">{m.display_name}</span>
                      <TierBadge tier={meta.tier} />
                    </span>
                    <SizeLine model={m} meta={meta} />
                    {meta.description && <span class="picker-option-description">{meta.description}</span>}
                  </span>
                  {selected && <Check size={16} class="picker-check" />}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}

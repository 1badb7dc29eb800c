import { useEffect, useRef, useState } from 'preact/hooks';
import { Check, Copy } from 'lucide-preact';
import { isMac } from '../lib/bridge.js';

const cls = (...names) => names.filter(Boolean).join(' ');

export function Spinner({ size = 'md', class: extra }) {
  return <span class={cls('spinner', `spinner-${size}`, extra)} role="status" aria-label="Loading" />;
}

export function Button({ variant = 'primary', size = 'md', icon, loading = false, disabled, class: extra, children, ...rest }) {
  return (
    <button
      type="button"
      class={cls('btn', `btn-${variant}`, `btn-${size}`, extra)}
      disabled={disabled || loading}
      {...rest}
    >
      {loading ? <Spinner size="sm" /> : icon}
      {children}
    </button>
  );
}

const iconSizes = { sm: 14, md: 16, lg: 20 };

// A button that shows only its icon; `icon` is a lucide component, `tooltip` its name. A
// button that turns into another under a still pointer (Pause into Resume, Delete into
// Confirm) takes `liveTooltip`: the page draws its tooltip, which changes or goes with the
// button, where the desktop's would stay until the pointer moves.
export function IconButton({ icon: Icon, tooltip, liveTooltip = false, size = 'md', class: extra, ...rest }) {
  return (
    <button
      type="button"
      class={cls('icon-btn', `icon-btn-${size}`, extra)}
      title={liveTooltip ? undefined : tooltip}
      data-tooltip={liveTooltip ? tooltip : undefined}
      aria-label={tooltip}
      {...rest}
    >
      <Icon size={iconSizes[size] ?? 16} />
    </button>
  );
}

export function Badge({ variant = 'default', class: extra, children }) {
  return <span class={cls('badge', `badge-${variant}`, extra)}>{children}</span>;
}

export function Card({ class: extra, children }) {
  return <div class={cls('card', extra)}>{children}</div>;
}

export function Divider({ class: extra }) {
  return <hr class={cls('divider', extra)} />;
}

// `heading`: the title is the page's top heading.
export function EmptyState({ icon: Icon, title, description, action, heading = false, class: extra }) {
  const Title = heading ? 'h1' : 'p';
  return (
    <div class={cls('empty-state', extra)}>
      {Icon && <Icon size={40} class="empty-state-icon" />}
      <Title class="empty-state-title">{title}</Title>
      {description && <p class="empty-state-description">{description}</p>}
      {action && <div class="empty-state-action">{action}</div>}
    </div>
  );
}

// The id given, else the label in lower case with each run of white space as "-".
export const fieldId = (id, label) => id ?? (label ? label.toLowerCase().replace(/\s+/g, '-') : undefined);

export function TextInput({ id, label, error, class: extra, ...rest }) {
  const inputId = fieldId(id, label);
  return (
    <div class={cls('field', extra)}>
      {label && <label for={inputId}>{label}</label>}
      <input id={inputId} type="text" class="input" {...rest} />
      {error && <p class="field-error">{error}</p>}
    </div>
  );
}

export function SelectField({ id, label, options = [], class: extra, ...rest }) {
  const selectId = fieldId(id, label);
  return (
    <div class={cls('field', extra)}>
      {label && <label for={selectId}>{label}</label>}
      <select id={selectId} class="select" {...rest}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function TextArea({ id, label, error, rows = 5, class: extra, ...rest }) {
  const areaId = fieldId(id, label);
  return (
    <div class={cls('field', extra)}>
      {label && <label for={areaId}>{label}</label>}
      <textarea id={areaId} rows={rows} class="textarea" {...rest} />
      {error && <p class="field-error">{error}</p>}
    </div>
  );
}

// `name` names a switch that has no visible label.
export function ToggleSwitch({ checked, onChange, label, name, disabled = false, class: extra }) {
  return (
    <label class={cls('toggle', disabled && 'toggle-disabled', extra)}>
      <button
        type="button"
        role="switch"
        aria-checked={checked ? 'true' : 'false'}
        aria-label={label ? undefined : name}
        class={cls('toggle-track', checked && 'toggle-on')}
        disabled={disabled}
        onClick={() => onChange?.(!checked)}
      >
        <span class="toggle-knob" />
      </button>
      {label && <span>{label}</span>}
    </label>
  );
}

export function Progress({ value, max = 100, label, class: extra }) {
  const percent = Math.min(100, Math.max(0, max ? (value / max) * 100 : 0));
  return (
    <div class={cls('progress', extra)}>
      {label && (
        <div class="progress-label">
          <span>{label}</span>
          <span>{Math.round(percent)}%</span>
        </div>
      )}
      <div class="progress-track">
        <div class="progress-fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

// The macOS title bar; nothing elsewhere.
export function TitleBar({ title = 'Parlowen', class: extra }) {
  if (!isMac()) return null;
  return (
    <div class={cls('title-bar', extra)} data-drag-region>
      <span class="title-bar-title">{title}</span>
    </div>
  );
}

export function SidebarItem({ icon, label, sublabel, active = false, onClick, class: extra }) {
  return (
    <button type="button" class={cls('sidebar-item', active && 'sidebar-item-active', extra)} onClick={onClick}>
      {icon && <span class="sidebar-item-icon">{icon}</span>}
      <span class="sidebar-item-text">
        <span class="sidebar-item-label">{label}</span>
        {sublabel && <span class="sidebar-item-sublabel">{sublabel}</span>}
      </span>
    </button>
  );
}

export function Keycap({ modifier = false, class: extra, children }) {
  return <kbd class={cls('keycap', modifier ? 'keycap-modifier' : 'keycap-key', extra)}>{children}</kbd>;
}

// "Copy", then "Copied" for 2 s.
export function CopyButton({ text, class: extra }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    await navigator.clipboard.writeText(text);
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), 2000);
  };
  return (
    <Button variant="ghost" size="sm" class={cls(copied && 'copied', extra)} icon={copied ? <Check size={14} /> : <Copy size={14} />} onClick={copy}>
      {copied ? 'Copied' : 'Copy'}
    </Button>
  );
}

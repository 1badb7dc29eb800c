// Formatting helpers shared by the pages.

// The time-format flag ("24-hour"): read each time a date is formatted.
let hours24 = true;
export function setUse24Hour(yes) {
  hours24 = Boolean(yes);
}
export const uses24Hour = () => hours24;

// The database's own default form: no zone, meant as UTC.
const databaseForm = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/;

// A stored timestamp as a date. The database's default form is UTC; browsers would read it
// as local time, so it never reaches their parser unchanged.
export function parseTimestamp(text) {
  if (databaseForm.test(text)) return new Date(`${text.replace(' ', 'T')}Z`);
  return new Date(text);
}

const two = (n) => String(n).padStart(2, '0');

function datePart(d) {
  const day = two(d.getDate());
  const month = two(d.getMonth() + 1);
  return hours24 ? `${day}/${month}/${d.getFullYear()}` : `${month}/${day}/${d.getFullYear()}`;
}

export function formatDate(text) {
  const d = parseTimestamp(text);
  return Number.isNaN(d.getTime()) ? String(text ?? '') : datePart(d);
}

export function formatDateTime(text) {
  const d = parseTimestamp(text);
  if (Number.isNaN(d.getTime())) return String(text ?? '');
  const h = d.getHours();
  const time = hours24 ? `${two(h)}:${two(d.getMinutes())}` : `${h % 12 || 12}:${two(d.getMinutes())} ${h < 12 ? 'AM' : 'PM'}`;
  return `${datePart(d)}, ${time}`;
}

export function formatDuration(seconds) {
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${two(h)}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

export function formatPlaybackTime(seconds) {
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export const formatSegmentTime = (ms) => formatPlaybackTime(Math.floor(ms / 1000));

export function formatSize(bytes) {
  if (bytes === null || bytes === undefined) return '';
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  return `${bytes} B`;
}

// A model record's metadata; an empty object for anything that is not a JSON object.
export function parseMetadata(text) {
  if (!text) return {};
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// The text of a failure as the page shows it.
export const failureText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

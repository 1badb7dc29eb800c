// What the setup wizard shows of model records and downloads.

// A byte count in GB (one decimal), MB, KB (whole numbers) or B.
export function formatBytes(bytes) {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} B`;
}

const tiers = {
  lite: ['Lightweight', 'default'],
  standard: ['Recommended', 'success'],
  default: ['Recommended', 'success'],
  pro: ['High Quality', 'warning'],
  quality: ['High Quality', 'warning'],
  multilingual: ['Multilingual', 'default'],
  long_context: ['Long Meetings', 'default'],
};

// The badge of a model's `tier`: {text, variant}.
export function tierBadge(tier) {
  const [text, variant] = Object.hasOwn(tiers, tier) ? tiers[tier] : [String(tier), 'default'];
  return { text, variant };
}

const permissions = {
  Granted: ['Granted', 'success'],
  Denied: ['Denied', 'danger'],
  NotDetermined: ['Not Set', 'warning'],
};

export function permissionBadge(state) {
  const [text, variant] = Object.hasOwn(permissions, state) ? permissions[state] : [String(state), 'default'];
  return { text, variant };
}

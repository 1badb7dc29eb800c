import { Check, X } from 'lucide-preact';
import { Badge, Button } from '../components/components.jsx';
import { permissionBadge } from './format.js';

const rows = [
  { type: 'microphone', label: 'Microphone', note: 'Required for recording your voice' },
  { type: 'screen_recording', label: 'Screen Recording', note: 'Required for capturing system audio' },
];

// The recording permissions (macOS only); `onGrant(type)` asks for one.
export function PermissionsCard({ permissions, onGrant }) {
  return (
    <div class="permissions">
      <h2 class="setup-card-heading">Permissions</h2>
      <p class="setup-card-text">Parlowen needs access to your microphone and screen recording to capture meeting audio.</p>
      {rows.map(({ type, label, note }) => {
        const state = permissions[type];
        const granted = state === 'Granted';
        const { text, variant } = permissionBadge(state);
        return (
          <div key={type} class="permission-row">
            {granted ? <Check size={16} class="permission-granted" /> : <X size={16} class="permission-missing" />}
            <span class="permission-text">
              <span class="permission-label">{label}</span>
              <span class="permission-note">{note}</span>
            </span>
            <Badge variant={variant}>{text}</Badge>
            {!granted && (
              <Button variant="secondary" size="sm" onClick={() => onGrant(type)}>
                Grant Access
              </Button>
            )}
          </div>
        );
      })}
    </div>
  );
}

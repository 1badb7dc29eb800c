import { useEffect, useRef, useState } from 'preact/hooks';
import { LoaderCircle, Mic, Pencil, Trash2, X } from 'lucide-preact';
import { IconButton, SidebarItem } from '../components/components.jsx';
import { invoke } from '../lib/bridge.js';
import { formatDate } from '../lib/format.js';
import { sessionStatus } from '../lib/protocol.js';

// The field of an inline rename. Enter or leaving the field commits, once; Escape discards,
// also when the field loses the focus afterwards.
function RenameField({ title, onDone }) {
  const input = useRef(null);
  const finished = useRef(false);
  useEffect(() => {
    input.current.focus();
    input.current.select();
  }, []);
  const finish = (text) => {
    if (finished.current) return;
    finished.current = true;
    onDone(text);
  };
  return (
    <input
      ref={input}
      class="input rename-input"
      defaultValue={title}
      aria-label="Session title"
      onKeyDown={(e) => {
        if (e.key === 'Enter') finish(e.currentTarget.value);
        else if (e.key === 'Escape') finish(null);
      }}
      onBlur={(e) => finish(e.currentTarget.value)}
    />
  );
}

export function SessionListItem({ session, active, onSelect, onRenamed, onDeleted }) {
  const [editing, setEditing] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const rename = async (text) => {
    setEditing(false);
    if (text === null) return;
    const title = text.trim();
    if (!title || title === session.title) return;
    try {
      await invoke('rename_session', { id: session.id, title });
      onRenamed();
    } catch (e) {
      console.error('Failed to rename:', e);
    }
  };
  const remove = async () => {
    try {
      await invoke('delete_session', { id: session.id });
      onDeleted(session.id);
    } catch (e) {
      console.error('Failed to delete:', e);
    } finally {
      setConfirming(false);
    }
  };

  if (editing) {
    return (
      <div class="session-row session-row-editing">
        <RenameField title={session.title} onDone={rename} />
      </div>
    );
  }
  const Icon = session.status === sessionStatus.transcribing ? LoaderCircle : Mic;
  return (
    <div class={confirming ? 'session-row session-row-confirming' : 'session-row'}>
      <SidebarItem
        icon={<Icon size={16} class={session.status === sessionStatus.transcribing ? 'spin' : undefined} />}
        label={session.title}
        sublabel={formatDate(session.created_at)}
        active={active}
        onClick={() => onSelect(session.id)}
      />
      <div class="session-actions" onClick={(e) => e.stopPropagation()}>
        {confirming ? (
          <>
            <span class="session-delete-question">Delete?</span>
            <IconButton liveTooltip icon={Trash2} size="sm" tooltip="Confirm" class="danger" onClick={remove} />
            <IconButton liveTooltip icon={X} size="sm" tooltip="Cancel" onClick={() => setConfirming(false)} />
          </>
        ) : (
          <>
            <IconButton liveTooltip icon={Pencil} size="sm" tooltip="Rename" onClick={() => setEditing(true)} />
            <IconButton liveTooltip icon={Trash2} size="sm" tooltip="Delete" onClick={() => setConfirming(true)} />
          </>
        )}
      </div>
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { LoaderCircle, Mic, Pencil, Trash2, X } from 'lucide-preact';
import { IconButton, SidebarItem } from '../components/components.jsx';
import { invoke } from '../lib/bridge.js';
import { formatDate } from '../lib/format.js';
import { sessionStatus } from '../lib/protocol.js';

// The field of an inline rename. Enter or leaving the field commits, once; Escape discards,
// also when the field loses the focus afterwards. `onDone` also learns whether a key ended it.
function RenameField({ title, onDone }) {
  const input = useRef(null);
  const finished = useRef(false);
  useEffect(() => {
    input.current.focus();
    input.current.select();
  }, []);
  const finish = (text, byKey) => {
    if (finished.current) return;
    finished.current = true;
    onDone(text, byKey);
  };
  return (
    <input
      ref={input}
      class="input rename-input"
      defaultValue={title}
      aria-label="Session title"
      onKeyDown={(e) => {
        if (e.key !== 'Enter' && e.key !== 'Escape') return;
        // Handled: the key does nothing more, on this field or on the button the focus goes to.
        e.preventDefault();
        finish(e.key === 'Enter' ? e.currentTarget.value : null, true);
      }}
      onBlur={(e) => finish(e.currentTarget.value, false)}
    />
  );
}

// The row's actions show while the pointer is over it or the focus is in it, so Tab reaches
// them. After a rename or a cancelled delete the focus goes back to the button that began it.
export function SessionListItem({ session, active, onSelect, onRenamed, onDeleted }) {
  const [editing, setEditing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  // The control to focus once the row has drawn again: 'rename', 'delete' or 'cancel'.
  const [focusNext, setFocusNext] = useState(null);
  const actions = useRef(null);

  useEffect(() => {
    if (!focusNext) return;
    actions.current?.querySelector(`[aria-label="${{ rename: 'Rename', delete: 'Delete', cancel: 'Cancel' }[focusNext]}"]`)?.focus();
    setFocusNext(null);
  }, [focusNext]);

  const rename = async (text, byKey) => {
    setEditing(false);
    if (byKey) setFocusNext('rename');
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

  const cancel = () => {
    setConfirming(false);
    setFocusNext('delete');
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
      <div
        class="session-actions"
        ref={actions}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (confirming && e.key === 'Escape') cancel();
        }}
      >
        {confirming ? (
          <>
            <span class="session-delete-question">Delete?</span>
            <IconButton liveTooltip icon={Trash2} size="sm" tooltip="Confirm" class="danger" onClick={remove} />
            <IconButton liveTooltip icon={X} size="sm" tooltip="Cancel" onClick={cancel} />
          </>
        ) : (
          <>
            <IconButton liveTooltip icon={Pencil} size="sm" tooltip="Rename" onClick={() => setEditing(true)} />
            <IconButton
              liveTooltip
              icon={Trash2}
              size="sm"
              tooltip="Delete"
              onClick={() => {
                setConfirming(true);
                setFocusNext('cancel');
              }}
            />
          </>
        )}
      </div>
    </div>
  );
}

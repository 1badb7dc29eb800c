import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Settings } from 'lucide-preact';
import { Divider, SidebarItem, Spinner, TextInput } from '../components/components.jsx';
import { useAppStore } from '../lib/stores.jsx';
import { RecordingControls } from '../recording/RecordingControls.jsx';
import { SessionListItem } from './SessionListItem.jsx';
import { useLoadSessions } from './SessionListSync.jsx';

export const matches = (session, query) => session.title.toLowerCase().includes(query.toLowerCase());

// Every row has this height (the style sheet's `.session-row`), so only the rows in view are
// drawn, with room for the others above and below them.
export const ROW_HEIGHT = 46;
const EXTRA_ROWS = 6; // drawn beyond each edge of the view
const UNMEASURED_HEIGHT = 1200; // a view not laid out yet (or no layout at all)

// The rows [first, last) of `count` that lie in the scrolling `area`'s view, `list` being
// the element that holds them.
export function rowsInView(area, list, count) {
  const height = area?.clientHeight || UNMEASURED_HEIGHT;
  // A list that just got shorter may not have moved its scroll position yet.
  const top = Math.min((area?.scrollTop ?? 0) - (list?.offsetTop ?? 0), count * ROW_HEIGHT - height);
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - EXTRA_ROWS);
  const last = Math.min(count, Math.ceil((top + height) / ROW_HEIGHT) + EXTRA_ROWS);
  return [first, Math.max(first, last)];
}

// Draws the rows of `items` in view of the scrolling `area`; `row` draws one.
function WindowedRows({ area, items, row }) {
  const list = useRef(null);
  const [range, setRange] = useState(() => rowsInView(null, null, items.length));
  const measure = () => {
    const next = rowsInView(area.current, list.current, items.length);
    setRange((now) => (now[0] === next[0] && now[1] === next[1] ? now : next));
  };
  useLayoutEffect(measure, [items.length]);
  useEffect(() => {
    const el = area.current;
    if (!el) return undefined;
    el.addEventListener('scroll', measure, { passive: true });
    const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    resized?.observe(el);
    return () => {
      el.removeEventListener('scroll', measure);
      resized?.disconnect();
    };
  }, [items.length]);
  const [first, last] = range;
  return (
    <div
      ref={list}
      class="sessions-list"
      data-count={items.length}
      style={{ height: `${items.length * ROW_HEIGHT}px`, paddingTop: `${first * ROW_HEIGHT}px` }}
    >
      {items.slice(first, last).map(row)}
    </div>
  );
}

export function SessionSidebar() {
  const [app, store] = useAppStore();
  const loadSessions = useLoadSessions();
  const area = useRef(null);
  const sessions = app.sessions;
  const query = app.searchQuery;
  const shown = useMemo(() => (query ? sessions.filter((s) => matches(s, query)) : sessions), [sessions, query]);

  let list;
  if (app.isLoadingSessions) list = <Spinner size="sm" class="sessions-spinner" />;
  else if (app.sessions.length === 0) list = <p class="sessions-empty">No recordings yet</p>;
  else if (shown.length === 0) list = <p class="sessions-empty">No matching sessions</p>;
  else {
    const row = (s) => (
      <SessionListItem
        key={s.id}
        session={s}
        active={app.currentView === 'history' && app.selectedSessionId === s.id}
        onSelect={(id) => {
          store.setCurrentView('history');
          store.setSelectedSessionId(id);
        }}
        onRenamed={loadSessions}
        onDeleted={(id) => {
          if (store.get().selectedSessionId === id) store.setSelectedSessionId(null);
          loadSessions();
        }}
      />
    );
    list = <WindowedRows area={area} items={shown} row={row} />;
  }

  return (
    <aside class="sidebar" aria-label="Sessions">
      <div class="sidebar-search">
        <TextInput
          id="session-search"
          placeholder="Search..."
          value={app.searchQuery}
          onInput={(e) => store.setSearchQuery(e.currentTarget.value)}
        />
      </div>
      <div class="sessions-area">
        <div class="sessions" ref={area}>
          <h2 class="sessions-heading">Sessions</h2>
          {list}
        </div>
        <div class="sessions-fade" />
      </div>
      <Divider />
      <div class="sidebar-controls">
        <RecordingControls compact />
      </div>
      <Divider />
      <div class="sidebar-footer">
        <SidebarItem
          icon={<Settings size={16} />}
          label="Settings"
          active={app.currentView === 'settings'}
          onClick={() => store.setCurrentView('settings')}
        />
      </div>
    </aside>
  );
}

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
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

// The view of the scrolling `area` over the list in it: its height, and how far the list's
// top (`list`, once drawn) lies above the view's top.
function viewOf(area, list) {
  return { height: area?.clientHeight ?? 0, top: (area?.scrollTop ?? 0) - (list?.offsetTop ?? 0) };
}

// The rows [first, last) of `count` in `view` and `extra` rows beyond each of its edges.
export function rowsInView(view, count, extra = EXTRA_ROWS) {
  const height = view.height || UNMEASURED_HEIGHT;
  // A list that just got shorter may not have moved its scroll position yet.
  const top = Math.min(view.top, count * ROW_HEIGHT - height);
  const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - extra);
  const last = Math.min(count, Math.ceil((top + height) / ROW_HEIGHT) + extra);
  return [first, Math.max(first, last)];
}

// Whether the rows drawn for view `now` still serve view `next`: they hold every row in view
// and not many more than `next` would draw.
function stillServes(now, next, count) {
  const [first, last] = rowsInView(now, count);
  const [seenFirst, seenLast] = rowsInView(next, count, 0);
  const [wideFirst, wideLast] = rowsInView(next, count, 2 * EXTRA_ROWS);
  return first <= seenFirst && seenLast <= last && wideFirst <= first && last <= wideLast;
}

// Draws the rows of `items` in view of the scrolling `area`; `row` draws one. The first draw
// takes the view as the area shows it before any row is in it, and later ones the view that
// scrolling and resizing report: layout is read only where the browser has just made it.
function WindowedRows({ area, items, row }) {
  const list = useRef(null);
  const [view, setView] = useState(() => viewOf(area.current, null));
  const count = useRef(items.length);
  count.current = items.length;
  useEffect(() => {
    const el = area.current;
    if (!el) return undefined;
    const measure = () => {
      const next = viewOf(el, list.current);
      setView((now) => (stillServes(now, next, count.current) ? now : next));
    };
    el.addEventListener('scroll', measure, { passive: true });
    const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    resized?.observe(el);
    return () => {
      el.removeEventListener('scroll', measure);
      resized?.disconnect();
    };
  }, []);
  const [first, last] = rowsInView(view, items.length);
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

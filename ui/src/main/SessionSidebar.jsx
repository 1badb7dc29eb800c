import { Settings } from 'lucide-preact';
import { Divider, SidebarItem, Spinner, TextInput } from '../components/components.jsx';
import { useAppStore } from '../lib/stores.jsx';
import { RecordingControls } from '../recording/RecordingControls.jsx';
import { SessionListItem } from './SessionListItem.jsx';
import { useLoadSessions } from './SessionListSync.jsx';

export const matches = (session, query) => session.title.toLowerCase().includes(query.toLowerCase());

export function SessionSidebar() {
  const [app, store] = useAppStore();
  const loadSessions = useLoadSessions();
  const shown = app.sessions.filter((s) => matches(s, app.searchQuery));

  let list;
  if (app.isLoadingSessions) list = <Spinner size="sm" class="sessions-spinner" />;
  else if (app.sessions.length === 0) list = <p class="sessions-empty">No recordings yet</p>;
  else if (shown.length === 0) list = <p class="sessions-empty">No matching sessions</p>;
  else
    list = shown.map((s) => (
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
    ));

  return (
    <aside class="sidebar">
      <div class="sidebar-search">
        <TextInput
          id="session-search"
          placeholder="Search..."
          value={app.searchQuery}
          onInput={(e) => store.setSearchQuery(e.currentTarget.value)}
        />
      </div>
      <div class="sessions-area">
        <div class="sessions">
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

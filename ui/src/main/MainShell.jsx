import { TitleBar } from '../components/components.jsx';
import { useAppStore } from '../lib/stores.jsx';
import { SessionListSync } from './SessionListSync.jsx';
import { SessionSidebar } from './SessionSidebar.jsx';

// The content area until the detail and settings views are built.
function ContentPlaceholder() {
  const [app] = useAppStore();
  if (app.currentView === 'settings') return <p class="content-placeholder">Settings</p>;
  const session = app.sessions.find((s) => s.id === app.selectedSessionId);
  return <p class="content-placeholder">{session ? session.title : 'Select a session'}</p>;
}

export function MainShell() {
  return (
    <SessionListSync>
      <div class="main-shell">
        <TitleBar />
        <div class="main-body">
          <SessionSidebar />
          <main class="content">
            <ContentPlaceholder />
          </main>
        </div>
      </div>
    </SessionListSync>
  );
}

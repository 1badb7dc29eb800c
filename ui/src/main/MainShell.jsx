import { ActivityEvents } from '../activity/ActivityEvents.jsx';
import { ActivityPanel } from '../activity/ActivityPanel.jsx';
import { TitleBar } from '../components/components.jsx';
import { SessionDetailView } from '../detail/SessionDetailView.jsx';
import { SettingsView } from '../settings/SettingsView.jsx';
import { useAppStore } from '../lib/stores.jsx';
import { SessionListSync } from './SessionListSync.jsx';
import { SessionSidebar } from './SessionSidebar.jsx';

// The content area: the settings or the selected session.
function Content() {
  const [app] = useAppStore();
  if (app.currentView === 'settings') return <SettingsView />;
  return <SessionDetailView />;
}

export function MainShell() {
  return (
    <SessionListSync>
      <ActivityEvents>
        <div class="main-shell">
          <TitleBar />
          <div class="main-body">
            <SessionSidebar />
            <main class="content">
              <Content />
            </main>
          </div>
          <ActivityPanel />
        </div>
      </ActivityEvents>
    </SessionListSync>
  );
}

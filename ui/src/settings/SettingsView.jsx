// The main window's settings: one scrolling page of sections, each loading what it shows when
// the page opens and storing every change at once.
import { AboutSection } from './AboutSection.jsx';
import { ApiSection } from './ApiSection.jsx';
import { AudioSection } from './AudioSection.jsx';
import { GeneralSection } from './GeneralSection.jsx';
import { ModelSections } from './ModelSections.jsx';
import { TemplatesSection } from './TemplatesSection.jsx';
import { UpdatesSection } from './UpdatesSection.jsx';
import './settings.css';

export function SettingsView() {
  return (
    <div class="settings-view">
      <h1 class="settings-title">Settings</h1>
      <AudioSection />
      <ModelSections />
      <TemplatesSection />
      <GeneralSection />
      <ApiSection />
      <UpdatesSection />
      <AboutSection />
    </div>
  );
}

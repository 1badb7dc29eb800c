import { startPage } from '../lib/page.jsx';
import { SetupWizard } from '../setup/SetupWizard.jsx';

startPage(SetupWizard);

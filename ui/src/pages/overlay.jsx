import { startPage } from '../lib/page.jsx';
import { RecorderOverlay } from '../recording/RecorderOverlay.jsx';

startPage(RecorderOverlay, { transparent: true });

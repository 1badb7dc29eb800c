import { startPage } from '../lib/page.jsx';
import { ToastProvider } from '../components/Toasts.jsx';
import { AppRoot } from '../main/AppRoot.jsx';

startPage(() => (
  <ToastProvider>
    <AppRoot />
  </ToastProvider>
));

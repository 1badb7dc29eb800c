import { startPage, Placeholder } from '../lib/page.jsx';

startPage(() => <Placeholder title="Parlowen Overlay" />, { transparent: true });

import { startPage, Placeholder } from '../lib/page.jsx';

startPage(() => <Placeholder title="Update Available" />);

import { startPage } from '../lib/page.jsx';
import { UpdateDialog } from '../update/UpdateDialog.jsx';

startPage(UpdateDialog);

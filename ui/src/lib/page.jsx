import { render } from 'preact';
import { forwardConsoleToLog, isMac } from './bridge.js';
import '../styles/globals.css';

// Every page's start: the console into the log, the look, then the root component.
export function startPage(Root, { transparent = false } = {}) {
  forwardConsoleToLog();
  if (transparent) document.documentElement.classList.add('transparent-bg');
  else if (isMac()) document.documentElement.classList.add('vibrancy');
  render(<Root />, document.getElementById('root'));
}


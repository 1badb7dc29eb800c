// The pages in Debian's Chromium against the browser test host: the real dispatcher and
// core behind the product pages, which run unchanged with a stand-in for the WebKit
// message handler.
import { spawn } from 'node:child_process';
import { accessSync, constants, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { delimiter, join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// Generous: CI runs on a loaded two-core machine. A wait ends as soon as its condition holds.
export const LIMIT = 60_000;

const pageOf = { main: '/index.html', setup: '/setup.html', overlay: '/overlay.html', update: '/update.html' };

function onPath(program) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const file = join(dir, program);
    try {
      accessSync(file, constants.X_OK);
      return file;
    } catch {
      // not here
    }
  }
  throw new Error(`${program} is not on PATH (scripts/setup installs it)`);
}

// Polls `condition` until it answers a truthy value; throws `what` after `limit`.
export async function waitFor(condition, what, limit = LIMIT) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts the host program (its path in PARLOWEN_UI_HOST); `pulse` gives it a private
// sound server to record from.
export async function startHost({ pulse = false } = {}) {
  const program = process.env.PARLOWEN_UI_HOST;
  if (!program) throw new Error('PARLOWEN_UI_HOST names the host program');
  const child = spawn(program, pulse ? ['--pulse'] : [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const log = [];
  createInterface({ input: child.stderr }).on('line', (line) => log.push(line));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the host ended (${code}) before it listened:\n${log.join('\n')}`)));
  });
  const { url, token } = JSON.parse(first);

  const call = async (path, body) => {
    const res = await fetch(url + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Parlowen-Token': token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };

  return {
    url,
    token,
    log,
    // A command or shell operation as the page of `label` sends it.
    invoke: (label, cmd, args = {}) => call('/invoke', { label, cmd, args }),
    calls: () => call('/control/calls'),
    emit: (event, payload = {}, label) => call('/control/emit', { event, payload, label }),
    addSessions: (sessions) => call('/control/sessions', { sessions }),
    tray: () => call('/control/tray', {}),
    tone: (seconds) => call('/control/tone', { seconds }),
    recorded: (seconds) => call('/control/recorded', { seconds }),
    addSegments: (sessionId, segments) => call('/control/segments', { session_id: sessionId, segments }),
    engine: () => call('/control/engine', {}),
    // The catalogue's files and the engine archive on the host's loopback HTTPS server.
    downloads: (spec) => call('/control/downloads', spec),
    // Lets a held download go on.
    release: (id) => call('/control/release', { id }),
    // Waits for a line of the core's log matching `pattern`.
    waitForLog: (pattern, limit) => waitFor(() => log.find((l) => pattern.test(l)), `a log line ${pattern}`, limit),
    async stop() {
      child.stdin.end();
      child.kill('SIGTERM');
      await exited;
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: onPath('chromium'), headless: true });
}

// The stand-in for `window.webkit.messageHandlers.parlowen`, installed before the page's
// scripts: invocations go to the host's /invoke, events come from its stream for `label`.
// Every invocation is also kept, in the order the page made them, in `__parlowenSent`.
function standIn({ token, label }) {
  const headers = { 'X-Parlowen-Token': token, 'Content-Type': 'application/json' };
  window.__parlowenSent = [];
  window.webkit = {
    messageHandlers: {
      parlowen: {
        async postMessage(message) {
          window.__parlowenSent.push({ cmd: message.cmd, args: message.args ?? {} });
          const res = await fetch('/invoke', {
            method: 'POST',
            headers,
            body: JSON.stringify({ label, cmd: message.cmd, args: message.args ?? {} }),
          });
          return res.json();
        },
      },
    },
  };
  // Resolves once the host has the page's stream: every event after that reaches the page.
  window.__parlowenHostReady = (async () => {
    const res = await fetch(`/events?label=${encodeURIComponent(label)}`, { headers: { 'X-Parlowen-Token': token } });
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    (async () => {
      let rest = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        rest += value;
        for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
          const { event, payload } = JSON.parse(rest.slice(0, nl));
          rest = rest.slice(nl + 1);
          window.__parlowenEvent?.(event, payload);
        }
      }
    })();
  })();
}

// A browser context for the host's pages: every request carries the token; dates in
// `timezoneId`.
export async function newContext(browser, host, { timezoneId = 'Europe/Berlin', viewport } = {}) {
  const context = await browser.newContext({
    timezoneId,
    locale: 'en-GB',
    viewport: viewport ?? { width: 1100, height: 720 },
    extraHTTPHeaders: { 'X-Parlowen-Token': host.token },
  });
  context.setDefaultTimeout(LIMIT);
  return context;
}

// Opens the page of the window `label` and waits until its event stream is connected.
// The page's console lines are collected in `page.consoleLines`; `init` is a further init
// script, run after the stand-in.
export async function openPage(context, host, label, { viewport, init } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleLines.push(`pageerror: ${e.message}`));
  await page.addInitScript(standIn, { token: host.token, label });
  if (init) await page.addInitScript(init);
  await page.goto(host.url + pageOf[label]);
  await page.evaluate(() => window.__parlowenHostReady);
  return page;
}

// What the page has sent so far, optionally only the invocations of `cmd`.
export async function sent(page, cmd) {
  const all = await page.evaluate(() => window.__parlowenSent);
  return cmd ? all.filter((m) => m.cmd === cmd) : all;
}

// Keeps every event the page has handled in `__parlowenHandled` (after its listeners ran).
export async function recordEvents(page) {
  await page.evaluate(() => {
    window.__parlowenHandled = [];
    const deliver = window.__parlowenEvent;
    window.__parlowenEvent = (event, payload) => {
      deliver(event, payload);
      window.__parlowenHandled.push([event, payload]);
    };
  });
}

export const handled = (page) => page.evaluate(() => window.__parlowenHandled);

// Gives the page of `label` the size its window was last asked to have; answers that size.
export async function fitToWindow(host, page, label) {
  // The page asks without waiting for the answer, so the first ask may still be on its way.
  const sizes = await waitFor(async () => {
    const asked = (await host.calls()).shell.filter((c) => c.label === label && c.name === 'plugin:window|set_size');
    return asked.length > 0 && asked;
  }, `a size asked for the ${label} window`);
  const { width, height } = sizes.at(-1).args.value;
  await page.setViewportSize({ width, height });
  return { width, height };
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
// The rules on landmarks and headings (one top heading, no level skipped), whatever impact axe
// gives them.
const structureRules = new Set([
  'region',
  'landmark-one-main',
  'landmark-unique',
  'landmark-no-duplicate-main',
  'page-has-heading-one',
  'heading-order',
]);

// Runs axe-core over the page as it stands and throws on every critical or serious
// violation and every breach of the landmark and heading rules. Colour contrast is not
// checked: the palette sets the muted and badge colours, and they stay as it has them.
export async function audit(page, name) {
  // Through the driver, not a script element: the pages' security policy allows no inline script.
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { rules: { 'color-contrast': { enabled: false } } });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
  const failing = violations.filter((v) => v.impact === 'critical' || v.impact === 'serious' || structureRules.has(v.id));
  if (failing.length > 0) throw new Error(`accessibility of ${name}:\n${JSON.stringify(failing, null, 1)}`);
}

// Checks the page's accessibility (see audit) and keeps a screenshot with the build's test
// artefacts (PARLOWEN_UI_SHOTS), if it names a folder.
export async function shot(page, name) {
  await audit(page, name);
  const dir = process.env.PARLOWEN_UI_SHOTS;
  if (dir) await page.screenshot({ path: join(dir, `chromium-${name}.png`) });
}

// Waits until nothing on the page animates any more, and fails naming what still does: a
// busy mark that moves for as long as its job runs repaints the page all that time.
export async function animationsEnd(page, what) {
  const running = () =>
    page.evaluate(() =>
      document.getAnimations()
        .filter((a) => a.playState === 'running')
        .map((a) => `${a.animationName ?? a.transitionProperty} on ${a.effect?.target?.getAttribute('class')}`),
    );
  try {
    await waitFor(async () => (await running()).length === 0, what);
  } catch {
    throw new Error(`${what}: still animating: ${(await running()).join('; ')}`);
  }
}

// Keeps, in the page, every state the activity cards and the toasts show: cards and toasts
// leave on their own timers, which a check from this process can miss on a loaded machine.
export async function watchTransient(page) {
  await page.evaluate(() => {
    if (window.__parlowenSeen) return;
    const seen = { cards: [], toasts: [], buttons: [] };
    window.__parlowenSeen = seen;
    const last = new Map();
    const text = (el, css) => el.querySelector(css)?.textContent.trim() ?? null;
    const read = () => {
      for (const el of document.querySelectorAll('.activity-card')) {
        const state = {
          id: el.dataset.activityId,
          status: ['running', 'complete', 'error'].find((s) => el.classList.contains(`activity-${s}`)),
          label: text(el, '.activity-label'),
          estimate: text(el, '.activity-estimate'),
          detail: text(el, '.activity-region'),
        };
        const key = JSON.stringify(state);
        if (last.get(state.id) !== key) {
          last.set(state.id, key);
          seen.cards.push(state);
        }
      }
      for (const el of document.querySelectorAll('.toast-message')) {
        if (!el.__parlowenSeen) {
          el.__parlowenSeen = true;
          seen.toasts.push(el.textContent);
        }
      }
      for (const el of document.querySelectorAll('button')) {
        const label = el.textContent.trim();
        if (!seen.buttons.includes(label)) seen.buttons.push(label);
      }
    };
    new MutationObserver(read).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    read();
  });
}

// Every state the card `id` has shown, in order.
export const cardStates = (page, id) => page.evaluate((id) => window.__parlowenSeen.cards.filter((c) => c.id === id), id);
// Waits until the card `id` has shown a state for which `matches` holds; answers that state.
export const cardReached = (page, id, matches, what, limit) =>
  waitFor(async () => (await cardStates(page, id)).find(matches), what, limit);
// Every toast text shown so far.
export const toastsSeen = (page) => page.evaluate(() => window.__parlowenSeen.toasts);
// Every button label shown so far, once each.
export const buttonsSeen = (page) => page.evaluate(() => window.__parlowenSeen.buttons);

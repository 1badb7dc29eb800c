// The page measurements of ui_pages_bench in Chromium through the browser test host
// (PARLOWEN_UI_HOST). Prints one "pair <ours> <reference>" line per pair (seconds) and
// "info <name> <value>" lines.
//   session-list N    from the get_sessions answer (N sessions, 2,000 by default) to the
//                     drawn sidebar, against drawing the rows it draws (those in view) as
//                     plain rows of the same texts, each side in a freshly loaded page
//   session-changed   10,000 sessions: from a session-changed of a renamed session in view
//                     to its row drawn with the new title, against a bare handler of another
//                     event that reads the same session and writes its title into a plain row
//   recording-status  main-thread time per recording-status of the main page plus the
//                     overlay while the core records (10 Hz), against two pages whose bare
//                     handler stores the same four values; one pair per second for 60 s
import { launchBrowser, newContext, openPage, startHost } from '../ui/tests/e2e/harness.mjs';

const which = process.argv[2];
const out = (...words) => console.log(words.join(' '));

// Notes when the page's first get_sessions answer arrives and when the rows it brings are
// drawn (the frame after the last row is in the document). In a page loaded for the
// reference (sessionStorage "bench-plain" holds the number of rows our list draws), the page
// is answered an empty list and that many plain rows of the same texts are drawn instead, in
// a box of the list's place, size and scroll height.
function listTiming() {
  const bridge = window.webkit.messageHandlers.parlowen;
  const post = bridge.postMessage.bind(bridge);
  window.__bench = { answer: null, answerAt: 0, drawnAt: 0 };
  const plain = Number(sessionStorage.getItem('bench-plain') ?? 0);
  const painted = () => requestAnimationFrame(() => setTimeout(() => (window.__bench.drawnAt = performance.now())));
  bridge.postMessage = async (message) => {
    const answer = await post(message);
    if (message.cmd !== 'get_sessions' || window.__bench.answerAt) return answer;
    window.__bench.answer = answer.ok;
    window.__bench.answerAt = performance.now();
    if (plain) {
      const view = document.querySelector('.sessions')?.getBoundingClientRect() ?? { left: 0, top: 0, width: 256, height: 600 };
      const box = document.createElement('div');
      box.style.cssText = `position:fixed;left:${view.left}px;top:${view.top}px;width:${view.width}px;height:${view.height}px;overflow:auto;background:#e9e4da`;
      const list = document.createElement('div');
      list.style.height = `${answer.ok.length * 46}px`;
      for (const s of answer.ok.slice(0, plain)) {
        const row = document.createElement('div');
        row.style.height = '46px';
        const title = document.createElement('div');
        title.textContent = s.title;
        const date = document.createElement('div');
        date.textContent = s.created_at;
        row.append(title, date);
        list.append(row);
      }
      box.append(list);
      document.body.append(box);
      painted();
      return { ok: [] };
    }
    // The list is drawn when it holds all the sessions (it draws the rows in view).
    const drawn = () => document.querySelector('.sessions-list')?.dataset.count === String(answer.ok.length) &&
      document.getElementsByClassName('session-row').length > 0;
    const observer = new MutationObserver(() => {
      if (!drawn()) return;
      observer.disconnect();
      painted();
    });
    observer.observe(document, { childList: true, subtree: true });
    return answer;
  };
}

const someSessions = (count) =>
  Array.from({ length: count }, (_, i) => ({
    title: `Meeting ${i} about topic ${i % 37}`,
    created_at: `2026-01-${String(1 + (i % 28)).padStart(2, '0')} ${String(i % 24).padStart(2, '0')}:00:00`,
  }));

async function sessionList(browser, host, count) {
  await host.invoke('main', 'complete_setup');
  await host.addSessions(someSessions(count));
  const context = await newContext(browser, host);
  const page = await openPage(context, host, 'main', { init: listTiming });
  const drawn = async () => {
    await page.waitForFunction(() => window.__bench?.drawnAt > 0, null, { timeout: 120_000 });
    return page.evaluate(() => (window.__bench.drawnAt - window.__bench.answerAt) / 1000);
  };
  await drawn();
  const rows = await page.locator('.session-row').count();
  // Each side in a freshly loaded page: ours, or the reference's plain rows.
  const side = async (plain) => {
    await page.evaluate((n) => (n ? sessionStorage.setItem('bench-plain', String(n)) : sessionStorage.removeItem('bench-plain')), plain);
    await page.reload();
    return drawn();
  };
  for (let i = 0; i < 20; ++i) {
    let ours;
    let reference;
    if (i % 2 === 0) {
      ours = await side(0);
      reference = await side(rows);
    } else {
      reference = await side(rows);
      ours = await side(0);
    }
    out('pair', ours, reference);
  }
  out('info', 'sessions', count);
  out('info', 'rows_drawn', rows);
  await context.close();
}

// Notes when a session-changed arrives and when the row of the session it names shows the
// title window.__bench.want; the reference's event `bench-row-changed` reads the session
// and writes its title into a plain row.
function changedTiming() {
  window.__bench = { changedAt: 0, drawnAt: 0, want: null };
  const painted = () => requestAnimationFrame(() => setTimeout(() => (window.__bench.drawnAt = performance.now())));
  addEventListener('load', () => {
    const deliver = window.__parlowenEvent;
    window.__parlowenEvent = (event, payload) => {
      if (event === 'session-changed' || event === 'bench-row-changed') window.__bench.changedAt = performance.now();
      if (event === 'bench-row-changed') {
        window.webkit.messageHandlers.parlowen.postMessage({ cmd: 'get_session', args: { id: payload } }).then((answer) => {
          document.getElementById('bench-row').textContent = answer.ok.title;
          painted();
        });
        return;
      }
      deliver(event, payload);
    };
    const row = document.createElement('div');
    row.id = 'bench-row';
    row.style.cssText = 'position:fixed;left:300px;top:0;width:256px;height:46px;background:#e9e4da';
    document.body.append(row);
    new MutationObserver(() => {
      const want = window.__bench.want;
      if (!want || window.__bench.drawnAt) return;
      const labels = document.querySelectorAll('.session-row .sidebar-item-label');
      if ([...labels].some((l) => l.textContent === want)) painted();
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
}

async function sessionChanged(browser, host) {
  await host.invoke('main', 'complete_setup');
  const ids = await host.addSessions(someSessions(10_000));
  const context = await newContext(browser, host);
  const page = await openPage(context, host, 'main', { init: changedTiming });
  await page.waitForFunction(() => document.querySelector('.sessions-list')?.dataset.count === '10000', null, { timeout: 120_000 });
  // The newest session, at the top of the list.
  const { id } = (await host.invoke('main', 'get_sessions')).ok[0];
  const side = async (event, title) => {
    await page.evaluate((want) => Object.assign(window.__bench, { want, changedAt: 0, drawnAt: 0 }), title);
    await host.invoke('main', 'rename_session', { id, title });
    await host.emit(event, id);
    await page.waitForFunction(() => window.__bench.drawnAt > 0, null, { timeout: 120_000 });
    return page.evaluate(() => (window.__bench.drawnAt - window.__bench.changedAt) / 1000);
  };
  await side('session-changed', 'Warm-up');
  for (let i = 0; i < 20; ++i) {
    let ours;
    let reference;
    if (i % 2 === 0) {
      ours = await side('session-changed', `Renamed ${i}`);
      reference = await side('bench-row-changed', `Plain ${i}`);
    } else {
      reference = await side('bench-row-changed', `Plain ${i}`);
      ours = await side('session-changed', `Renamed ${i}`);
    }
    out('pair', ours, reference);
  }
  out('info', 'sessions', ids.length);
  await context.close();
}

// The bare handler: the four values of every recording-status, nothing else.
function bareHandler() {
  window.__count = 0;
  window.__status = {};
  const install = () => {
    window.__parlowenEvent = (event, payload) => {
      if (event !== 'recording-status') return;
      window.__count += 1;
      window.__status.isRecording = payload.is_recording;
      window.__status.isPaused = payload.is_paused;
      window.__status.durationSeconds = payload.duration_seconds;
      window.__status.audioLevel = payload.audio_level;
    };
  };
  // After the page's own bridge has installed its delivery.
  addEventListener('load', install);
}

async function recordingStatus(browser, host) {
  await host.invoke('main', 'complete_setup');
  const context = await newContext(browser, host);
  const main = await openPage(context, host, 'main');
  const overlay = await openPage(context, host, 'overlay', { viewport: { width: 440, height: 90 } });
  const bare = [await openPage(context, host, 'update', { init: bareHandler }), await openPage(context, host, 'update', { init: bareHandler })];
  const cdp = async (page) => {
    const session = await context.newCDPSession(page);
    await session.send('Performance.enable');
    return async () => {
      const { metrics } = await session.send('Performance.getMetrics');
      return metrics.find((m) => m.name === 'TaskDuration').value;
    };
  };
  const ours = [await cdp(main), await cdp(overlay)];
  const refs = [await cdp(bare[0]), await cdp(bare[1])];
  const total = async (side) => (await Promise.all(side.map((f) => f()))).reduce((a, b) => a + b, 0);
  const count = () => bare[0].evaluate(() => window.__count);

  await host.tone(120);
  await host.invoke('main', 'start_recording');
  await main.getByText('REC', { exact: true }).waitFor();
  await overlay.getByText('REC', { exact: true }).waitFor();

  let before = { ours: await total(ours), ref: await total(refs), events: await count() };
  for (let i = 0; i < 60; ++i) {
    await new Promise((r) => setTimeout(r, 1000));
    const now = { events: await count() };
    if (i % 2 === 0) {
      now.ours = await total(ours);
      now.ref = await total(refs);
    } else {
      now.ref = await total(refs);
      now.ours = await total(ours);
    }
    const events = now.events - before.events;
    if (events > 0) out('pair', (now.ours - before.ours) / events, (now.ref - before.ref) / events);
    before = now;
  }
  out('info', 'events_per_second', (await count()) / 60);
  await host.invoke('main', 'stop_recording');
  await context.close();
}

const host = await startHost({ pulse: which === 'recording-status' });
const browser = await launchBrowser();
try {
  if (which === 'session-list') await sessionList(browser, host, Number(process.argv[3] ?? 2000));
  else if (which === 'session-changed') await sessionChanged(browser, host);
  else if (which === 'recording-status') await recordingStatus(browser, host);
  else throw new Error(`unknown measurement ${which}`);
} finally {
  await browser.close();
  await host.stop();
}

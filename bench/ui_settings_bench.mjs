// The settings view's measurements of ui_pages_bench, in Chromium through the browser test
// host (PARLOWEN_UI_HOST). Prints "pair <ours> <reference>" lines (seconds) and "info" lines.
//   settings-open  from the click on "Settings" until every section shows its data, against
//                  the same commands issued at once by a bare script in the same page
//   mic-meter      main-thread time per mic-test-level (20 Hz, 30 s) of the settings page
//                  during a microphone test, against a page whose bare handler writes the width
import { launchBrowser, newContext, openPage, startHost } from '../ui/tests/e2e/harness.mjs';

const which = process.argv[2];
const out = (...words) => console.log(words.join(' '));

// The commands the sections send when the page opens.
const opening = [
  ['get_audio_devices'],
  ['get_settings'],
  ['get_models'],
  ['download_llama_server'],
  ['get_templates'],
  ['get_settings'],
  ['get_templates'],
  ['get_api_status'],
  ['plugin:app|version'],
];

async function settingsOpen(browser, host) {
  await host.invoke('main', 'complete_setup');
  await host.addSessions([{ title: 'Elsewhere', created_at: '2026-01-05 14:03:00' }]);
  const context = await newContext(browser, host, { viewport: { width: 1100, height: 900 } });
  const page = await openPage(context, host, 'main');
  await page.locator('.session-row').first().waitFor();

  // Clicks "Settings" and answers the seconds until every section shows what it loaded.
  const ours = () =>
    page.evaluate(
      () =>
        new Promise((resolve) => {
          const ready = () =>
            document.querySelectorAll('.settings-audio select option').length > 1 &&
            document.querySelectorAll('.settings-transcription-models .model-row').length === 4 &&
            document.querySelectorAll('.settings-summarization-models .model-row').length === 4 &&
            document.querySelector('.settings-engine .badge') &&
            document.querySelectorAll('.settings-templates .template-row').length >= 4 &&
            document.querySelectorAll('.settings-general select option').length >= 4 &&
            /v\d/.test(document.querySelector('.settings-about .about-line')?.textContent ?? '');
          const t0 = performance.now();
          [...document.querySelectorAll('.sidebar-item')].find((b) => b.textContent.includes('Settings')).click();
          const poll = () => (ready() ? resolve((performance.now() - t0) / 1000) : requestAnimationFrame(poll));
          requestAnimationFrame(poll);
        }),
    );
  const reference = () =>
    page.evaluate(async (calls) => {
      const bridge = window.webkit.messageHandlers.parlowen;
      const t0 = performance.now();
      await Promise.all(calls.map(([cmd]) => bridge.postMessage({ cmd, args: {} })));
      await new Promise((r) => requestAnimationFrame(r));
      return (performance.now() - t0) / 1000;
    }, opening);
  const leave = async () => {
    await page.locator('.session-row .sidebar-item').first().click();
    await page.locator('.settings-view').waitFor({ state: 'detached' });
  };

  await ours();
  await leave();
  for (let i = 0; i < 20; ++i) {
    let a;
    let b;
    if (i % 2 === 0) {
      a = await ours();
      await leave();
      b = await reference();
    } else {
      b = await reference();
      a = await ours();
      await leave();
    }
    out('pair', a, b);
  }
  await context.close();
}

// The bare handler: the width of one element from every mic-test-level, nothing else.
function bareMeter() {
  window.__count = 0;
  addEventListener('load', () => {
    const fill = document.createElement('div');
    fill.style.cssText = 'height:6px;background:green';
    document.body.append(fill);
    window.__parlowenEvent = (event, payload) => {
      if (event !== 'mic-test-level') return;
      window.__count += 1;
      fill.style.width = `${Math.round(payload * 100)}%`;
    };
  });
}

async function micMeter(browser, host) {
  await host.invoke('main', 'complete_setup');
  const context = await newContext(browser, host, { viewport: { width: 1100, height: 900 } });
  const main = await openPage(context, host, 'main');
  const bare = await openPage(context, host, 'update', { init: bareMeter });
  const cdp = async (page) => {
    const session = await context.newCDPSession(page);
    await session.send('Performance.enable');
    return async () => (await session.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  };
  const ours = await cdp(main);
  const ref = await cdp(bare);
  const count = () => bare.evaluate(() => window.__count);

  await main.getByText('Settings', { exact: true }).first().click();
  await host.tone(60);
  await main.getByRole('button', { name: 'Test Microphone', exact: true }).click();
  await main.locator('.level-meter-fill').waitFor({ state: 'attached' });
  await main.waitForFunction(() => Number.parseFloat(document.querySelector('.level-meter-fill').style.width) > 0);

  let before = { ours: await ours(), ref: await ref(), events: await count() };
  for (let i = 0; i < 30; ++i) {
    await new Promise((r) => setTimeout(r, 1000));
    const now = { events: await count() };
    if (i % 2 === 0) {
      now.ours = await ours();
      now.ref = await ref();
    } else {
      now.ref = await ref();
      now.ours = await ours();
    }
    const events = now.events - before.events;
    if (events > 0) out('pair', (now.ours - before.ours) / events, (now.ref - before.ref) / events);
    before = now;
  }
  out('info', 'events_per_second', (await count()) / 30);
  await main.getByRole('button', { name: 'Stop Test', exact: true }).click();
  await context.close();
}

const host = await startHost({ pulse: true });
const browser = await launchBrowser();
try {
  if (which === 'settings-open') await settingsOpen(browser, host);
  else if (which === 'mic-meter') await micMeter(browser, host);
  else throw new Error(`unknown measurement ${which}`);
} finally {
  await browser.close();
  await host.stop();
}

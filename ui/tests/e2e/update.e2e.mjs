// The update dialog in Chromium: against the real core of the test host, whose shell has no
// updater ("Updates are not available in this build"), and against an updater scripted in
// the page for the states of a found update.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fitToWindow, launchBrowser, newContext, openPage, shot, startHost, waitFor } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const state = (page) => page.locator('.update-body').getAttribute('data-state');


async function dialog(t, init) {
  const host = await startHost();
  t.after(() => host.stop());
  const context = await newContext(browser, host);
  t.after(() => context.close());
  const page = await openPage(context, host, 'update', { viewport: { width: 500, height: 420 }, init });
  await page.getByText('Waiting...').waitFor();
  return { host, page };
}

test('a check in a build without the updater ends in its error', async (t) => {
  const { host, page } = await dialog(t);
  await fitToWindow(host, page, 'update');
  await shot(page, 'update-idle');
  await host.emit('check-update', {}, 'update');
  await page.getByText('Update check failed: Updates are not available in this build').waitFor();
  assert.equal(await state(page), 'error');
  const { width, height } = await fitToWindow(host, page, 'update');
  assert.deepEqual([width, height], [500, 150]);
  await shot(page, 'update-error');
});

// The updater's answers, scripted: checks answer the next of `window.__checks`; a download
// sends the progress of 4 MB in 1 MB pieces and ends when `window.__finish()` is called.
function scriptedUpdater() {
  const real = window.webkit.messageHandlers.parlowen.postMessage.bind(window.webkit.messageHandlers.parlowen);
  window.__checks = [];
  window.webkit.messageHandlers.parlowen.postMessage = async (message) => {
    if (message.cmd === 'plugin:updater|check') return { ok: window.__checks.length > 1 ? window.__checks.shift() : window.__checks[0] };
    if (message.cmd === 'plugin:updater|download_and_install') {
      const send = (payload) => window.__parlowenEvent('update-download-progress', payload);
      send({ event: 'Started', data: { contentLength: 4_000_000 } });
      send({ event: 'Progress', data: { chunkLength: 1_000_000 } });
      send({ event: 'Progress', data: { chunkLength: 1_000_000 } });
      window.__downloading = true;
      await new Promise((resolve) => {
        window.__finish = resolve;
      });
      send({ event: 'Progress', data: { chunkLength: 2_000_000 } });
      send({ event: 'Finished' });
      return { ok: null };
    }
    return real(message);
  };
}

const longNotes = ['## Parlowen 1.6.0', '', ...Array.from({ length: 30 }, (_, i) => `- Change number ${i + 1} with some words about it`)].join('\n');

test('a found update: notes in a scrolling box, the download with its percent, then "Restart Now"', async (t) => {
  const { host, page } = await dialog(t, scriptedUpdater);
  await page.evaluate((body) => {
    window.__checks = [{ version: '1.6.0', body }];
  }, longNotes);
  await host.emit('check-update', {}, 'update');
  await page.getByText('is available.').waitFor();
  assert.equal(await page.locator('.update-version').textContent(), 'Version v1.6.0 is available.');
  const box = await page.locator('.update-notes').evaluate((el) => ({ height: el.clientHeight, scroll: el.scrollHeight }));
  assert.ok(box.height <= 240 && box.scroll > box.height, JSON.stringify(box));
  const { height } = await waitFor(async () => {
    const size = await fitToWindow(host, page, 'update');
    return size.height > 150 && size;
  }, 'the dialog to grow');
  assert.ok(height <= 420, `the window is ${height} px high`);
  await shot(page, 'update-available');

  await page.getByRole('button', { name: 'Download & Install' }).click();
  await page.locator('.progress-label', { hasText: '50%' }).waitFor();
  assert.equal(await state(page), 'downloading');
  await fitToWindow(host, page, 'update');
  await shot(page, 'update-downloading');

  await page.evaluate(() => window.__finish());
  await page.getByText('Update installed. Restart to apply.').waitFor();
  await fitToWindow(host, page, 'update');
  await shot(page, 'update-ready');
  await page.getByRole('button', { name: 'Restart Now' }).click();
  await waitFor(async () => (await host.calls()).shell.some((c) => c.name === 'plugin:process|restart'), 'the restart');
});

test('a feed without notes, and an update withdrawn before the download', async (t) => {
  const { host, page } = await dialog(t, scriptedUpdater);
  await page.evaluate(() => {
    window.__checks = [{ version: '1.6.1' }, null];
  });
  await host.emit('check-update', {}, 'update');
  await page.getByRole('button', { name: 'Download & Install' }).waitFor();
  assert.equal(await page.locator('.update-notes').count(), 0);
  await fitToWindow(host, page, 'update');
  await shot(page, 'update-available-no-notes');
  await page.getByRole('button', { name: 'Download & Install' }).click();
  await page.getByText('Update is no longer available.').waitFor();
  await shot(page, 'update-withdrawn');
});

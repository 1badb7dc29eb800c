// The recorder overlay and the sidebar's compact controls in Chromium, following the real
// recorder of the core, which records from a private PulseAudio daemon.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { handled, launchBrowser, newContext, openPage, recordEvents, shot, startHost, waitFor } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function recorder(t) {
  const host = await startHost({ pulse: true });
  t.after(() => host.stop());
  await host.invoke('main', 'complete_setup');
  const context = await newContext(browser, host);
  t.after(() => context.close());
  const overlay = await openPage(context, host, 'overlay', { viewport: { width: 440, height: 90 } });
  const main = await openPage(context, host, 'main');
  return { host, overlay, main };
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const timer = (page) => page.locator('.rec-timer').textContent();
const status = async (host) => (await host.invoke('main', 'get_recording_status')).ok;

test('a start from the tray reaches the idle overlay; pause, resume, close and stop', async (t) => {
  const { host, overlay, main } = await recorder(t);
  await button(overlay, 'Start Recording').waitFor();
  await shot(overlay, 'overlay-idle');
  await main.getByText('No recordings yet').waitFor();

  await host.tone(120);
  await host.tray();
  await overlay.getByText('REC', { exact: true }).waitFor();
  await waitFor(async () => (await timer(overlay)) >= '00:02', 'the overlay timer counting');
  await overlay.locator('.wave.wave-active').waitFor().catch(async (e) => {
    throw new Error(`${e.message}\nstatus: ${JSON.stringify(await status(host))}\n${host.log.slice(-30).join('\n')}`);
  });
  // The compact controls follow too, without wave bars; the list holds the recording at once.
  await main.getByText('REC', { exact: true }).waitFor();
  assert.equal(await main.locator('.sidebar .wave').count(), 0);
  await main.locator('.session-row').first().waitFor();
  assert.equal(await main.getByText('No recordings yet').count(), 0);
  await shot(overlay, 'overlay-recording');

  // The host's events and answers travel apart: once a paused status has been handled, no
  // older one follows it.
  await recordEvents(overlay);
  await button(overlay, 'Pause').click();
  await waitFor(async () => (await handled(overlay)).some(([e, p]) => e === 'recording-status' && p.is_paused), 'a paused status');
  await overlay.getByText('Paused', { exact: true }).waitFor();
  await button(overlay, 'Resume').waitFor();
  await waitFor(async () => (await overlay.locator('.rec-dot-pulse').count()) === 0, 'the pulse to stop');
  assert.equal(await overlay.locator('.wave.wave-active').count(), 0);
  assert.equal(await overlay.locator('.wave .wave-bar').count(), 4);
  assert.equal((await status(host)).is_paused, true);
  await main.getByText('Paused', { exact: true }).waitFor();
  // The bars have settled flat: no animation or transition runs.
  await waitFor(() => overlay.evaluate(() => document.getAnimations().length === 0), 'the bars to settle');
  await shot(overlay, 'overlay-paused');

  await button(overlay, 'Resume').click();
  await overlay.getByText('REC', { exact: true }).waitFor();
  assert.equal((await status(host)).is_paused, false);

  // Closing hides the window; the recording goes on and the page stays current.
  await button(overlay, 'Close').click();
  await waitFor(async () => (await host.calls()).visible.overlay === false, 'the overlay hidden');
  const hiddenAt = await timer(overlay);
  assert.equal((await status(host)).is_recording, true);
  await waitFor(async () => (await timer(overlay)) > hiddenAt, 'the hidden overlay to keep counting');

  await button(main, 'Stop recording').click();
  await button(overlay, 'Start Recording').waitFor();
  await main.locator('.session-row').first().waitFor();
  assert.match(await main.locator('.session-row .sidebar-item-label').first().textContent(), /^Recording /);
});

test('discard cancels at once; a second start is refused and logged', async (t) => {
  const { host, overlay, main } = await recorder(t);
  await button(overlay, 'Start Recording').click();
  await overlay.getByText('REC', { exact: true }).waitFor();
  await recordEvents(overlay);
  await button(overlay, 'Discard recording').click();
  await button(overlay, 'Start Recording').waitFor();
  // Before the filter below: an older status still on its way would hold the overlay at REC.
  await waitFor(async () => (await handled(overlay)).some(([e, p]) => e === 'recording-status' && !p.is_recording), 'the idle status in the overlay');
  assert.equal((await status(host)).is_recording, false);
  await button(main, 'Start Recording').waitFor();

  // The overlay misses the status of a start made elsewhere, so it still offers a start.
  await overlay.evaluate(() => {
    const deliver = window.__parlowenEvent;
    window.__parlowenEvent = (event, payload) => event !== 'recording-status' && deliver(event, payload);
  });
  await host.tray();
  await main.getByText('REC', { exact: true }).waitFor();
  await button(overlay, 'Start Recording').click();
  await host.waitForLog(/frontend.*Failed to start recording: Already recording/);
  await button(overlay, 'Start Recording').waitFor();
  assert.equal((await status(host)).is_recording, true);
  await button(main, 'Discard recording').click();
  await button(main, 'Start Recording').waitFor();
});

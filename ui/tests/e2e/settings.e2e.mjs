// The settings view in Chromium against the real core: the microphone test on a private
// PulseAudio daemon, model downloads from a loopback HTTPS host, templates on the real
// database and the local HTTP API on a loopback port.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { audit, buttonsSeen, launchBrowser, newContext, openPage, sent, startHost, toastsSeen, waitFor, watchTransient } from './harness.mjs';

let browser;
let host;
let page;
before(async () => {
  browser = await launchBrowser();
  host = await startHost({ pulse: true });
  await host.invoke('main', 'complete_setup');
  const context = await newContext(browser, host, { viewport: { width: 1100, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  page = await openPage(context, host, 'main');
});
after(async () => {
  await host?.stop();
  await browser?.close();
});

const control = (what, body = {}) =>
  fetch(`${host.url}/control/${what}`, {
    method: 'POST',
    headers: { 'X-Parlowen-Token': host.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  }).then(async (r) => {
    if (!r.ok) throw new Error(`${what}: ${r.status} ${await r.text()}`);
    return r.json();
  });
const section = (name) => page.locator(`.settings-${name}`);
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const settings = async () => (await host.invoke('main', 'get_settings')).ok;

async function sectionShot(name, shown = name) {
  await audit(page, `settings-${shown}`);
  const dir = process.env.PARLOWEN_UI_SHOTS;
  if (dir) await section(name).screenshot({ path: join(dir, `chromium-settings-${shown}.png`), animations: 'disabled' });
}

async function openSettings() {
  await page.getByText('Settings', { exact: true }).first().click();
  await page.locator('.settings-view').waitFor();
}

let left = 0;
async function leaveSettings() {
  left += 1;
  const title = `Left the settings ${left}`;
  const [id] = await host.addSessions([{ title, created_at: '2026-01-05 14:03:00' }]);
  await host.emit('session-changed', id);
  await page.locator('.session-row').filter({ hasText: title }).locator('.sidebar-item').click();
  await page.locator('.settings-view').waitFor({ state: 'detached' });
}

const meterWidth = () => page.locator('.level-meter-fill').evaluate((e) => Number.parseFloat(e.style.width));
// The meter's widest since the call, kept in the page: a short tone can come and go between two
// checks from this process on a loaded machine.
const watchMeterPeak = () =>
  page.evaluate(() => {
    window.__meterPeak = 0;
    if (window.__meterWatch) return;
    window.__meterWatch = new MutationObserver(() => {
      const fill = document.querySelector('.level-meter-fill');
      if (fill) window.__meterPeak = Math.max(window.__meterPeak, Number.parseFloat(fill.style.width) || 0);
    });
    window.__meterWatch.observe(document.body, { subtree: true, childList: true, attributes: true });
  });
const meterPeak = () => page.evaluate(() => window.__meterPeak);

test('the microphone test moves the meter, restarts on a device change and stops when the page is left', async () => {
  await control('twin_mics');
  await openSettings();
  const audio = section('audio');
  const options = () => audio.locator('select option').allTextContents();
  await waitFor(async () => (await options()).includes('Twin Mic (2)'), 'the twin microphones');
  const list = await options();
  assert.equal(list[0], 'System Default');
  assert.ok(list.includes('Twin Mic') && list.includes('Twin Mic (2)'), list.join(', '));

  await button(audio, 'Test Microphone').click();
  await button(audio, 'Stop Test').waitFor();
  await watchMeterPeak();
  await host.tone(2);
  await waitFor(async () => (await meterPeak()) >= 10, 'the meter to rise with the tone');
  await sectionShot('audio');
  await waitFor(async () => (await meterWidth()) <= 2, 'the meter to fall back in silence');

  // A new device during the test: a new start, no stop in between.
  const before = (await sent(page)).length;
  await audio.locator('select').selectOption('Twin Mic (2)');
  await waitFor(async () => (await sent(page, 'start_mic_test')).some((c) => c.args.deviceId === 'Twin Mic (2)'), 'the restart');
  const since = (await sent(page)).slice(before).map((c) => c.cmd);
  assert.deepEqual(since, ['update_setting', 'start_mic_test']);
  assert.equal((await settings()).input_device, 'Twin Mic (2)');
  // Long enough to outlast the restart on a loaded machine; nothing after it waits for silence.
  await watchMeterPeak();
  await host.tone(60);
  await waitFor(async () => (await meterPeak()) >= 10, 'the meter to rise on the new device');

  await leaveSettings();
  await waitFor(async () => (await sent(page, 'stop_mic_test')).length === 1, 'the test to stop with the page');
});

test('model downloads: one good, one refused, one slow with its progress; no bar stays behind; the engine', async () => {
  await control('downloads', {
    models: {
      'whisper-tiny-en': { bytes: 300_000 },
      'whisper-small-en': { status: 404 },
      'whisper-medium-en': { bytes: 2_000_000, piece: 32 * 1024, pause_ms: 60, hold: true },
    },
    engine: 'missing',
  });
  await openSettings();
  const models = section('transcription-models');
  const row = (id) => models.locator(`[data-model="${id}"]`);
  await row('whisper-tiny-en').waitFor();
  // The engine was asked for at the page's start; without a reachable release it is missing.
  await section('engine').getByText('Not installed').waitFor();

  await button(row('whisper-medium-en'), 'Download').click();
  await row('whisper-medium-en').locator('.progress').waitFor();
  await button(row('whisper-medium-en'), 'Downloading').waitFor();
  assert.equal(await button(row('whisper-medium-en'), 'Downloading').isDisabled(), true);
  await sectionShot('transcription-models');

  await button(row('whisper-small-en'), 'Download').click();
  await button(row('whisper-tiny-en'), 'Download').click();
  await button(row('whisper-tiny-en'), 'Use').waitFor();
  await button(row('whisper-small-en'), 'Download').waitFor();
  await waitFor(() => page.consoleLines.some((l) => l.startsWith('error: Failed to download model:')), 'the refused download on the console');

  await host.release('whisper-medium-en');
  await button(row('whisper-medium-en'), 'Use').waitFor({ timeout: 60_000 });
  // Every answer is in: any progress event that came late has been handled by now.
  await host.invoke('main', 'get_models');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await models.locator('.progress').count(), 0);

  await button(row('whisper-medium-en'), 'Use').click();
  await row('whisper-medium-en').getByText('Active').waitFor();
  assert.equal(await button(row('whisper-medium-en'), 'Use').count(), 0);
  await button(row('whisper-tiny-en'), 'Delete').click();
  await button(row('whisper-tiny-en'), 'Download').waitFor();
  await sectionShot('summarization-models');

  // The engine: a refused download shows its failure in the card, and the next try clears it.
  await button(section('engine'), 'Download').click();
  const refused = section('engine').locator('.settings-error-box');
  await refused.waitFor();
  assert.match(await refused.textContent(), /^Failed to download llama-server: /);
  await section('engine').getByText('Not installed').waitFor();
  await sectionShot('engine', 'engine-failed');
  // Through its checked install, from the same host.
  await control('downloads', { engine: 'served' });
  await button(section('engine'), 'Download').click();
  await section('engine').getByText('Installed').waitFor();
  assert.equal(await refused.count(), 0);
  await button(section('engine'), 'Re-download').waitFor();
  await sectionShot('engine');
});

test('templates on the real database', async () => {
  const templates = section('templates');
  await templates.getByText('General', { exact: true }).first().waitFor();
  // Default templates: "Default", an editor, no delete.
  const defaults = templates.locator('.template-row');
  assert.ok((await defaults.count()) >= 4);
  assert.equal(await templates.locator('.template-row .template-delete').count(), 0);

  await button(templates, 'Add Template').click();
  const editor = templates.locator('.template-editor');
  const save = button(editor, 'Save');
  await editor.getByLabel('Name').fill('   ');
  await editor.getByLabel('Prompt').fill('Sum up {transcript}');
  assert.equal(await save.isDisabled(), true);
  await editor.getByLabel('Name').fill('Stand-up notes');
  await save.click();
  await templates.locator('[data-slug="stand-up_notes"]').waitFor();
  const stored = (await host.invoke('main', 'get_templates')).ok.find((t) => t.slug === 'stand-up_notes');
  assert.equal(stored.description, null);
  assert.equal(stored.system_prompt, 'Sum up {transcript}');
  await sectionShot('templates');

  const added = templates.locator('[data-slug="stand-up_notes"]');
  await added.getByRole('button', { name: 'Edit template' }).click();
  await editor.getByLabel('Description').fill('Daily');
  await button(editor, 'Save').click();
  await templates.locator('[data-slug="stand-up_notes"]').getByText('Daily').waitFor();

  // Chosen in General (which lists the templates of the page's opening), then deleted:
  // "Selected template not found" at the next opening.
  await leaveSettings();
  await openSettings();
  const general = section('general');
  await general.locator('select option[value="stand-up_notes"]').waitFor({ state: 'attached' });
  await general.locator('select').selectOption('stand-up_notes');
  await waitFor(async () => (await settings()).auto_summary_template === 'stand-up_notes', 'the template choice stored');
  await templates.locator('[data-slug="stand-up_notes"] .template-delete').click();
  await templates.locator('[data-slug="stand-up_notes"]').waitFor({ state: 'detached' });
  await leaveSettings();
  await openSettings();
  await section('general').getByText('Selected template not found').waitFor();
});

test('general switches store at once; the shortcut reload shows its failure under the recorder', async () => {
  const general = section('general');
  const toggle = (label) => general.locator('label', { hasText: label }).getByRole('switch');
  await toggle('Keep audio files').click();
  await waitFor(async () => (await settings()).keep_audio_files === 'false', 'keep_audio_files stored');
  await toggle('24-hour time').click();
  // The note follows the switch at once, the store after it.
  await general.getByText('Dates shown as month/day/year, times in 12-hour format with AM/PM.').waitFor();
  await waitFor(async () => (await settings()).time_format === '12h', 'time_format stored');
  await toggle('24-hour time').click();
  await toggle('Keep audio files').click();
  await general.locator('.shortcut-button').waitFor();
  await sectionShot('general');
});

test('the local API: a taken port shows the bound one; a port above 65535 shows the error; the token stays off the console', async () => {
  const api = section('api');
  const taken = createServer();
  await new Promise((r) => taken.listen(0, '127.0.0.1', r));
  const port = taken.address().port;
  try {
    await api.getByLabel('Port').fill('70000');
    await api.getByRole('switch').click();
    await api.locator('.settings-error-box').waitFor();
    assert.match(await api.locator('.settings-error-box').textContent(), /^invalid args `port` for command `start_api_server`/);

    await api.getByLabel('Port').fill(String(port));
    await api.getByRole('switch').click();
    await api.getByText('Running on').waitFor();
    assert.equal(await api.locator('.settings-error-box').count(), 0);
    const address = await api.locator('.api-address').textContent();
    const bound = Number(address.split(':').at(-1));
    assert.ok(bound > port && bound <= port + 10, address);
    assert.equal(await api.getByLabel('Port').isDisabled(), true);

    const token = await api.locator('.api-token-text').textContent();
    assert.equal(token.length, 69);
    const sessionsWith = (t) => fetch(`${address}/api/sessions`, { headers: { Authorization: `Bearer ${t}` } });
    assert.equal((await sessionsWith(token)).status, 200);
    await sectionShot('api');

    // "Copied" turns back after 2 s, which a check from here can miss.
    await watchTransient(page);
    await button(api, 'Copy').click();
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === token, 'the token copied');
    await waitFor(async () => (await buttonsSeen(page)).includes('Copied'), 'the button saying Copied');
    await button(api, 'Regenerate').click();
    await waitFor(async () => (await api.locator('.api-token-text').textContent()) !== token, 'a new token');
    assert.equal((await sessionsWith(token)).status, 401);

    await api.locator('.api-address').click();
    await waitFor(async () => (await host.calls()).shell.some((c) => c.name === 'plugin:opener|open_url' && c.args.url === address), 'the address opened');

    await api.getByRole('switch').click();
    await api.getByText('Running on').waitFor({ state: 'detached' });
    assert.equal(await api.locator('.api-token').count(), 0);
    const shownToken = await page.evaluate(() => document.body.innerText);
    for (const t of [token]) {
      assert.ok(!shownToken.includes(t));
      assert.ok(!page.consoleLines.some((l) => l.includes(t)), 'a token on the console');
      assert.ok(!host.log.some((l) => l.includes(t)), 'a token in the log');
    }
  } finally {
    taken.close();
  }
});

test('updates: the version, and a failed check said in a toast', async () => {
  const updates = section('updates');
  await updates.getByText(/^Current version: v\d+\.\d+\.\d+$/).waitFor();
  await watchTransient(page);
  await button(updates, 'Check for updates').click();
  await waitFor(
    async () => (await toastsSeen(page)).includes('Update check failed: Updates are not available in this build'),
    'the failed check in a toast',
  );
  await sectionShot('updates');
  // Toasts stay inside the window, even one narrower than a toast's widest, 16 px from its
  // right edge (read from the toasts' place, which stays when a toast has gone).
  const size = page.viewportSize();
  await page.setViewportSize({ width: 360, height: size.height });
  const fit = await page.evaluate(() => {
    const place = document.querySelector('.toasts');
    const box = place.getBoundingClientRect();
    return { maxWidth: getComputedStyle(place).maxWidth, right: box.right };
  });
  await page.setViewportSize(size);
  assert.deepEqual(fit, { maxWidth: '328px', right: 344 });
});

test('about: the version line and Re-run Setup Wizard', async () => {
  const about = section('about');
  await about.getByText(/^Parlowen v\d/).waitFor();
  assert.match(await about.locator('.about-line').textContent(), /^Parlowen v\d+\.\d+\.\d+ — Local-first meeting transcription and summarization\.$/);
  await button(about, 'Re-run Setup Wizard').click();
  await waitFor(async () => (await host.calls()).visible.setup === true, 'the setup window shown');
  assert.equal((await settings()).setup_completed, 'false');
  await sectionShot('about');
});

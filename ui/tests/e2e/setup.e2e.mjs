// The setup wizard in Chromium against the real core, whose model files and engine archive
// come from a loopback HTTPS server: one slow file, one with a wrong digest, a missing
// engine; the retry; the countdown; the main window's gate ending on `setup-complete`.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fitToWindow, launchBrowser, newContext, openPage, sent, shot, startHost, waitFor } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const readRows = () =>
  [...document.querySelectorAll('.download-item')].map((el) => ({
    name: el.querySelector('.download-name').textContent,
    status: el.querySelector('.download-status').textContent,
    error: el.querySelector('.download-error-text')?.textContent ?? null,
  }));
const rows = (page) => page.evaluate(`(${readRows})()`);

// The countdown ends by itself after 5 s, which a check from this process can miss on a loaded
// machine: the page keeps the rows as they stood when it first showed.
const watchCountdown = (page) =>
  page.evaluate(`(() => {
    const readRows = ${readRows};
    const look = () => {
      const shown = [...document.querySelectorAll('button')].some((b) => /^Opening in \\d\\.\\.\\.$/.test(b.textContent));
      if (shown) window.__countdownRows = readRows();
      return shown;
    };
    const observer = new MutationObserver(() => look() && observer.disconnect());
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  })()`);


test('downloads with progress and failures, a retry of the failed ones, the countdown and the end of the gate', async (t) => {
  const host = await startHost();
  t.after(() => host.stop());
  // 3 MB in 16 KB pieces, held after the first one; the language model's digest is wrong;
  // the engine archive is missing.
  await host.downloads({
    models: {
      'whisper-small-en': { bytes: 3_000_000, piece: 16384, pause_ms: 5, hold: true, sha256: 'right' },
      'qwen3-4b-q4': { bytes: 200_000, sha256: 'wrong' },
    },
    engine: 'missing',
  });
  const context = await newContext(browser, host);
  t.after(() => context.close());
  const main = await openPage(context, host, 'main');
  await main.getByText('Please complete the setup wizard to get started.').waitFor();
  const setup = await openPage(context, host, 'setup', { viewport: { width: 680, height: 500 } });

  await setup.getByText("Let's get you set up").waitFor();
  await setup.locator('.picker-name', { hasText: 'Small (English)' }).waitFor();
  assert.equal(await setup.getByText('Permissions').count(), 0);
  await fitToWindow(host, setup, 'setup');
  await shot(setup, 'setup-start');
  // At the window's own size the open list stays inside the window with its first model in view.
  const listInWindow = () =>
    setup.evaluate(() => {
      const list = document.querySelector('.picker-list');
      const box = list.getBoundingClientRect();
      const first = list.querySelector('[role=option]').getBoundingClientRect();
      return { top: box.top, bottom: box.bottom, firstTop: first.top, height: window.innerHeight };
    });
  for (const which of [0, 1]) {
    await setup.locator('.picker-button').nth(which).click();
    await setup.locator('.picker-list').waitFor();
    await waitFor(() => setup.evaluate(() => document.activeElement?.getAttribute('role') === 'listbox'), 'the list focused');
    const at = await listInWindow();
    assert.ok(at.top >= 0 && at.bottom <= at.height, `picker ${which}'s list inside the window: ${JSON.stringify(at)}`);
    assert.ok(at.firstTop >= at.top, `picker ${which}'s first model in view: ${JSON.stringify(at)}`);
    if (which === 0) await setup.keyboard.press('Escape');
  }
  await setup.getByRole('option', { name: /Phi-4 Mini/ }).waitFor();
  await shot(setup, 'setup-picker-open');
  // A press outside closes the list and keeps the pick.
  await setup.getByText("Let's get you set up").click();
  assert.equal(await setup.locator('.picker-list').count(), 0);
  // From the keyboard: one list open at a time, Escape keeps the pick, Enter picks.
  await setup.locator('.picker-button').nth(0).focus();
  await setup.keyboard.press('ArrowDown');
  await setup.getByRole('listbox', { name: 'Transcription' }).waitFor();
  await setup.keyboard.press('ArrowDown');
  await shot(setup, 'setup-picker-keyboard');
  await setup.keyboard.press('Tab');
  await setup.keyboard.press('Enter');
  await setup.getByRole('listbox', { name: 'Summarization' }).waitFor();
  assert.equal(await setup.getByRole('listbox').count(), 1);
  await setup.keyboard.press('End');
  await setup.keyboard.press('Escape');
  assert.equal(await setup.getByRole('listbox').count(), 0);
  assert.deepEqual(await setup.locator('.picker-button .picker-name').allTextContents(), ['Small (English)', 'Qwen3 4B (Default)']);

  await setup.getByRole('button', { name: 'Download & Get Started' }).click();
  await waitFor(async () => (await rows(setup)).length === 3, 'three download rows');
  // The held file has sent its first piece: its row shows the bytes so far and the total.
  const progressed = await waitFor(async () => {
    const [first] = await rows(setup);
    return /^\d+ KB \/ 3 MB$/.test(first.status) && first;
  }, 'the slow file in progress');
  assert.equal(progressed.name, 'Small (English)');
  // Failures are shown once all three have ended; until then the language model shows its last amount.
  await waitFor(async () => (await rows(setup))[1].status === '200 KB / 200 KB', 'the language model downloaded');
  await fitToWindow(host, setup, 'setup');
  await shot(setup, 'setup-downloading');

  await host.release('whisper-small-en');
  await setup.getByText('Some downloads failed. You can retry or change your model selection.').waitFor();
  const failed = await rows(setup);
  assert.deepEqual(failed.map((r) => [r.name, r.status]), [
    ['Small (English)', ' Complete'],
    ['Qwen3 4B (Default)', 'Error'],
    ['Inference Engine', 'Error'],
  ]);
  assert.match(failed[1].error, /^SHA-256 mismatch: expected 0{64}, got [0-9a-f]{64}\. The download may be corrupted\.$/);
  assert.equal(failed[2].error, 'Failed to download llama-server: Download failed with status: 404 Not Found');
  assert.equal((await sent(setup, 'select_model')).length, 0);
  const { height } = await fitToWindow(host, setup, 'setup');
  assert.ok(height >= 300, `the window is ${height} px high`);
  await shot(setup, 'setup-failed');

  // Mended on the server: the retry fetches the two failed items only.
  await host.downloads({ models: { 'qwen3-4b-q4': { bytes: 200_000, sha256: 'right' } }, engine: 'served' });
  await watchCountdown(setup);
  await setup.getByRole('button', { name: 'Retry Failed Downloads' }).click();
  const atCountdown = await waitFor(() => setup.evaluate(() => window.__countdownRows), 'the countdown');
  assert.deepEqual((await sent(setup, 'download_model')).map((c) => c.args.modelId), ['whisper-small-en', 'qwen3-4b-q4', 'qwen3-4b-q4']);
  assert.equal((await sent(setup, 'download_llama_server')).length, 2);
  assert.deepEqual(atCountdown.map((r) => r.status), [' Complete', ' Complete', ' Complete']);
  await fitToWindow(host, setup, 'setup');
  await shot(setup, 'setup-countdown');

  // A click finishes; on a slow machine the countdown may have finished first, which ends the
  // same way.
  await setup.evaluate(() => [...document.querySelectorAll('button')].find((b) => /^Opening in/.test(b.textContent))?.click());
  await main.getByText('No recordings yet').waitFor();
  await setup.getByRole('button', { name: 'Download & Get Started' }).waitFor();
  const calls = await host.calls();
  assert.equal(calls.visible.setup, false);
  assert.equal(calls.visible.main, true);
  assert.equal((await sent(setup, 'complete_setup')).length, 1);
  assert.deepEqual((await sent(setup)).filter((c) => c.cmd === 'plugin:event|emit').map((c) => c.args), [
    { event: 'setup-complete', payload: {} },
  ]);
  await shot(main, 'setup-main-after');
  await waitFor(async () => (await fitToWindow(host, setup, 'setup')).height < 400, 'the window fitted to the start again');
  await shot(setup, 'setup-start-again');

  // What the core holds now: both models ready and selected, the engine installed.
  const selected = async (type) =>
    (await host.invoke('setup', 'get_models_by_type', { modelType: type })).ok.filter((m) => m.is_selected).map((m) => [m.id, m.status]);
  assert.deepEqual(await selected('transcription'), [['whisper-small-en', 'ready']]);
  assert.deepEqual(await selected('summarization'), [['qwen3-4b-q4', 'ready']]);
  assert.deepEqual(await host.invoke('setup', 'get_setup_status'), {
    ok: { setup_completed: true, has_transcription_model: true, has_summarization_model: true,
      permissions: { microphone: 'Unsupported', screen_recording: 'Unsupported' } },
  });
  // The engine is there: a second install answers at once without a download.
  await host.downloads({ engine: 'missing' });
  assert.deepEqual(await host.invoke('setup', 'download_llama_server'), { ok: null });
});

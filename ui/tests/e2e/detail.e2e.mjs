// The session detail view and the activity cards in Chromium against the real core behind the
// browser test host: a real transcription on a generated speech model, real failures, a long
// transcript, and the cards the core's events drive.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { animationsEnd, cardReached, cardStates, launchBrowser, newContext, openPage, shot, startHost, toastsSeen, waitFor, watchTransient } from './harness.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  await host.invoke('main', 'complete_setup');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

async function mainPage() {
  const context = await newContext(browser, host);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.url });
  const page = await openPage(context, host, 'main');
  return { context, page };
}

async function select(page, title) {
  await page.locator('.session-row .sidebar-item', { hasText: title }).click();
  await page.locator('.detail-title', { hasText: title }).waitFor();
  await watchTransient(page);
}

const card = (page, id) => page.locator(`[data-activity-id="${id}"]`);
const cardStatus = (page, id) =>
  card(page, id).evaluate((el) => ['running', 'complete', 'error'].find((s) => el.classList.contains(`activity-${s}`)));

// Before any speech model is selected, so the core refuses.
// A failure the view started shows once, in its error card: no toast, and its activity card,
// running until then, leaves without turning red.
async function shownOnce(page, id, text) {
  await page.locator('.detail-error', { hasText: text }).waitFor();
  await waitFor(async () => (await card(page, id).count()) === 0, 'the job card gone');
  assert.deepEqual(await toastsSeen(page), []);
  assert.deepEqual((await cardStates(page, id)).map((c) => c.status), ['running']);
}

test('a failed transcription shows once: the error card', async () => {
  const [id] = await host.addSessions([{ title: 'No model yet', created_at: '2026-01-05 14:03:00', duration: 125 }]);
  const { context, page } = await mainPage();
  await select(page, 'No model yet');
  assert.equal(await page.locator('.detail-meta').textContent(), '05/01/2026, 15:03 · 02:05');
  await page.getByRole('button', { name: 'Transcribe', exact: true }).click();
  const text = 'No transcription model selected. Please download one in Settings.';
  await shownOnce(page, `transcribe-${id}`, text);
  await shot(page, 'detail-transcription-failed');
  await context.close();
});

test('a recording and a transcription under way: their notes, no summary block; nothing moves while it runs', async () => {
  const [, transcribing] = await host.addSessions([
    { title: 'Under way', created_at: '2026-01-05 14:03:00', status: 'recording' },
    { title: 'Auto transcribing', created_at: '2026-01-05 15:03:00', status: 'transcribing' },
  ]);
  const { context, page } = await mainPage();
  await page.getByText('Choose a recording from the sidebar to view its transcript and summary.').waitFor();
  await shot(page, 'detail-select-a-session');
  for (const [title, text, name] of [
    ['Under way', 'Recording in progress. Transcript will be available after the recording is stopped.', 'recording-in-progress'],
    ['Auto transcribing', 'No transcript available.', 'transcription-under-way'],
  ]) {
    await select(page, title);
    await page.locator('.detail-note', { hasText: text }).waitFor();
    assert.equal(await page.locator('.block-title', { hasText: 'Summary' }).count(), 0);
    await shot(page, `detail-${name}`);
  }
  // Its row and its running card mark it busy, standing still.
  await host.emit('transcription-estimate', { session_id: transcribing, estimate_ms: 150_000, based_on_history: false });
  await card(page, `transcribe-${transcribing}`).locator('.activity-estimate').waitFor();
  await animationsEnd(page, 'a transcription under way');
  await shot(page, 'detail-transcription-under-way-card');
  await context.close();
});

test('a real transcription: its card completes and the rows are the stored segments', async () => {
  const id = await host.recorded(3);
  const { context, page } = await mainPage();
  await select(page, 'Recording 16 Dec 2026 09:00');
  await page.getByText('No transcript yet').waitFor();
  await shot(page, 'detail-no-transcript');
  await page.getByRole('button', { name: 'Transcribe', exact: true }).click();
  await cardReached(page, `transcribe-${id}`, (c) => c.status === 'complete', 'the completed card', 120_000);
  const stored = await host.invoke('main', 'get_transcript', { sessionId: id });
  assert.ok(Array.isArray(stored.ok), JSON.stringify(stored));
  await waitFor(async () => (await page.locator('.segment-row').count()) === stored.ok.length, 'one row per stored segment');
  if (stored.ok.length > 0) {
    const times = await page.locator('.segment-time').allTextContents();
    assert.ok(times.every((t) => /^\d+:\d\d$/.test(t)), times.join(','));
    await page.locator('.block-title', { hasText: 'Transcript' }).waitFor();
    await page.getByText('Select template...').waitFor({ state: 'attached' });
  } else {
    await page.getByText('No transcript yet').waitFor();
  }
  await page.locator('.badge', { hasText: 'completed' }).waitFor();
  await shot(page, 'detail-transcribed');
  await context.close();
});

test('250 segments: 100 rows, then 200 and 250 as the list is scrolled to its end; copy gives every line', async () => {
  const [id] = await host.addSessions([{ title: 'Long meeting', created_at: '2026-01-05 14:03:00', duration: 500 }]);
  const segments = Array.from({ length: 250 }, (_, i) => ({ start_ms: i * 2000, end_ms: i * 2000 + 1900, text: `Point number ${i} of the agenda` }));
  await host.addSegments(id, segments);
  const { context, page } = await mainPage();
  await select(page, 'Long meeting');
  const rows = page.locator('.segment-row');
  await waitFor(async () => (await rows.count()) === 100, '100 rows');
  assert.equal(await page.locator('.segment-more').textContent(), 'Showing 100 of 250 segments...');
  await shot(page, 'detail-long-transcript');
  const toEnd = () => page.locator('.segment-list').evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
  await toEnd();
  await waitFor(async () => (await rows.count()) === 200, '200 rows');
  assert.equal(await page.locator('.segment-more').textContent(), 'Showing 200 of 250 segments...');
  await toEnd();
  await waitFor(async () => (await rows.count()) === 250, '250 rows');
  assert.equal(await page.locator('.segment-more').count(), 0);

  await page.locator('.block-head').getByRole('button', { name: 'Copy' }).click();
  const copied = await waitFor(async () => {
    const lines = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
    return lines.length === 250 && lines;
  }, 'the copied transcript');
  assert.deepEqual([copied[0], copied[31], copied[249]], ['[0:00] Point number 0 of the agenda', '[1:02] Point number 31 of the agenda', '[8:18] Point number 249 of the agenda']);

  // Without a summary model the core refuses; the template stays chosen for another session.
  const generate = page.getByRole('button', { name: 'Generate' });
  assert.equal(await generate.isDisabled(), true);
  await page.locator('.summary-template select').selectOption({ index: 1 });
  await generate.click();
  await shownOnce(page, `summary-${id}`, 'No summarization model selected. Please download one in Settings.');
  await shot(page, 'detail-summary-failed');
  await context.close();
});

test('cards: an estimate for another session, a chunked summary of three parts and its streamed text, a failed automatic transcription', async () => {
  const [id] = await host.addSessions([{ title: 'Chunked', created_at: '2026-01-05 14:03:00' }]);
  const { context, page } = await mainPage();
  await select(page, 'Chunked');
  await host.emit('transcription-estimate', { session_id: 999, estimate_ms: 150_000, based_on_history: false });
  await card(page, 'transcribe-999').locator('.activity-estimate', { hasText: 'Estimated about 3 minutes' }).waitFor();
  // An expanded card stays when it ends: the failed one is read at leisure.
  await host.emit('transcription-estimate', { session_id: 998, estimate_ms: 75_000, based_on_history: true });
  await card(page, 'transcribe-998').locator('.activity-estimate', { hasText: 'Usually takes about a minute' }).waitFor();
  await card(page, 'transcribe-998').locator('.activity-header').click();
  await host.emit('transcription-error', { session_id: 998, error: 'Transcription failed: the file is unreadable' });
  await card(page, 'transcribe-998').locator('.activity-region', { hasText: 'Transcription failed: the file is unreadable' }).waitFor();
  assert.equal(await cardStatus(page, 'transcribe-998'), 'error');
  const summary = card(page, `summary-${id}`);
  const stages = ['Processing 3 parts...', 'Summarizing part 1 of 3...', 'Summarizing part 2 of 3...', 'Summarizing part 3 of 3...'];
  for (const detail of stages) {
    await host.emit('summary-progress', { session_id: id, status: 'chunked', detail });
    await summary.locator('.activity-label', { hasText: detail }).waitFor();
    assert.equal(await page.locator(`[data-activity-id="summary-${id}"]`).count(), 1);
  }
  await host.emit('summary-progress', { session_id: id, status: 'generating', detail: 'Combining summaries...' });
  await summary.locator('.activity-label', { hasText: 'Combining summaries...' }).waitFor();
  await summary.locator('.activity-header').click();
  for (const token of ['## Decisions\n', '- Ship the **beta** on Friday\n', '- <img src=x onerror="window.hit=1">Review']) {
    await host.emit('summary-token', { session_id: id, token });
  }
  await summary.locator('.activity-region li', { hasText: 'Review' }).waitFor();
  assert.equal(await summary.locator('.activity-region strong').textContent(), 'beta');
  assert.equal(await summary.locator('.activity-region [onerror]').count(), 0);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  await shot(page, 'cards-running-streaming-failed');
  await host.emit('summary-progress', { session_id: id, status: 'complete', detail: null });
  await waitFor(async () => (await cardStatus(page, `summary-${id}`)) === 'complete', 'the completed summary card');
  await host.emit('transcription-complete', 999);
  const done = await cardReached(page, 'transcribe-999', (c) => c.status === 'complete', 'the completed transcription card');
  assert.equal(done.estimate, null);
  await shot(page, 'cards-complete');
  // The expanded cards stay; the collapsed one leaves.
  await waitFor(async () => (await page.locator('.activity-card').count()) === 2, 'only the expanded cards left');
  assert.deepEqual(await page.locator('.activity-card').evaluateAll((cards) => cards.map((c) => c.dataset.activityId)), ['transcribe-998', `summary-${id}`]);
  await context.close();
});

test('a running card leaves the right end of the player uncovered; the page draws the tooltip of its play button', async () => {
  const id = await host.recorded(3);
  await host.invoke('main', 'rename_session', { id, title: 'Player and card' });
  const context = await newContext(browser, host);
  // The host serves no recordings: an address of its own that has none stands in, so the bar shows.
  const page = await openPage(context, host, 'main', {
    init: () => {
      const bridge = window.webkit.messageHandlers.parlowen;
      const post = bridge.postMessage.bind(bridge);
      bridge.postMessage = (message) =>
        message.cmd === 'shell:asset_url' ? Promise.resolve({ ok: `${location.origin}/none.wav` }) : post(message);
    },
  });
  await select(page, 'Player and card');
  await page.locator('.player').waitFor();
  await host.emit('transcription-estimate', { session_id: id, estimate_ms: 45_000, based_on_history: false });
  await card(page, `transcribe-${id}`).locator('.activity-estimate').waitFor();
  const box = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
  const panel = await box(page.locator('.activity-panel'));
  for (const [name, end] of [['duration', page.locator('.player .player-time').last()], ['delete', page.locator('.player > .icon-btn')]]) {
    const b = await box(end);
    assert.ok(b.right <= panel.left, `the ${name} ends at ${b.right}, the cards start at ${panel.left}`);
  }
  const play = page.locator('.player-play');
  assert.equal(await play.getAttribute('title'), null);
  await play.hover();
  await waitFor(async () => (await play.evaluate((el) => getComputedStyle(el, '::after').opacity)) === '1', 'the tooltip shown');
  assert.equal(await play.evaluate((el) => getComputedStyle(el, '::after').content), '"Play"');
  await shot(page, 'player-with-card');
  await context.close();
});

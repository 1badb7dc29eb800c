// Summaries from the detail view on the real llama-server with a tiny generated model: a
// transcript long enough to go in parts, its stages and streamed text on one card, and the
// stored summary listed once.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { cardReached, handled, launchBrowser, newContext, openPage, recordEvents, shot, startHost, waitFor, watchTransient } from './harness.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  await host.invoke('main', 'complete_setup');
  await host.engine();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

const talk = [
  'Good morning, thanks for joining the weekly planning call.',
  'We need to decide on the release date for the new version.',
  'The testing team asked for two more days to finish the checks.',
  'Marketing would like the launch to happen before the holidays.',
  'Let us move the date to Thursday and review the open issues.',
  'I will send the updated schedule to everyone after the meeting.',
];

test('a summary in parts: stages and streamed text on one card, then one summary box', async () => {
  const [id] = await host.addSessions([{ title: 'Planning call', created_at: '2026-01-05 14:03:00' }]);
  const lines = Array.from({ length: 120 }, (_, i) => ({ start_ms: i * 4000, end_ms: i * 4000 + 3900, text: talk[i % talk.length] }));
  await host.addSegments(id, lines);
  const context = await newContext(browser, host);
  const page = await openPage(context, host, 'main');
  await recordEvents(page);
  await page.locator('.session-row .sidebar-item', { hasText: 'Planning call' }).click();
  await page.locator('.segment-row').first().waitFor();
  await watchTransient(page);

  const generate = page.getByRole('button', { name: 'Generate' });
  assert.equal(await generate.isDisabled(), true);
  await page.locator('.summary-template select').selectOption({ index: 1 });
  await generate.click();
  const summaryCard = page.locator(`[data-activity-id="summary-${id}"]`);
  // Expanded while it runs, the card stays when it ends (for the picture).
  await summaryCard.locator('.activity-header').click();
  // Only the end is waited for: the stages may pass faster than a page is looked at.
  await waitFor(async () => (await page.locator('.summary-box').count()) > 0, 'the summary box', 300_000).catch(async (e) => {
    const cards = await page.locator('.activity-card').allTextContents();
    throw new Error(`${e.message}; cards: ${JSON.stringify(cards)}\n${host.log.slice(-20).join('\n')}`);
  });
  const done = await cardReached(page, `summary-${id}`, (c) => c.status === 'complete', 'the completed card');
  assert.equal(done.label, 'Summary complete');
  // The reload after "complete" and the command's answer bring the same summary: one box.
  await waitFor(async () => (await handled(page)).some(([e, p]) => e === 'summary-progress' && p.status === 'complete'), 'complete');
  const stored = (await host.invoke('main', 'get_summaries', { sessionId: id })).ok;
  assert.equal(stored.length, 1);
  assert.equal(await page.locator('.summary-box').count(), 1);
  assert.equal(await page.locator('.summary-box').getAttribute('data-summary-id'), String(stored[0].id));
  assert.equal(await page.locator('.summary-box script, .summary-box [onerror]').count(), 0);

  const stages = (await handled(page)).filter(([e, p]) => e === 'summary-progress' && p.session_id === id).map(([, p]) => `${p.status} ${p.detail ?? ''}`.trim());
  const parts = Number(/^chunked Processing (\d+) parts\.\.\.$/.exec(stages[1])?.[1]);
  assert.ok(parts >= 2, stages.join(' | '));
  assert.deepEqual(stages, [
    'generating',
    `chunked Processing ${parts} parts...`,
    ...Array.from({ length: parts }, (_, i) => `chunked Summarizing part ${i + 1} of ${parts}...`),
    'generating Combining summaries...',
    'complete',
  ]);
  // The card's text is the streamed final pass.
  const tokens = (await handled(page)).filter(([e, p]) => e === 'summary-token' && p.session_id === id);
  assert.ok(tokens.length > 0);
  assert.ok(done.detail?.length > 0, JSON.stringify(done));
  await shot(page, 'engine-summary-done');

  // One click deletes it.
  await page.locator('.summary-box [aria-label="Delete summary"]').click();
  await page.getByText('No summaries yet. Select a template and click Generate.').waitFor();
  assert.deepEqual((await host.invoke('main', 'get_summaries', { sessionId: id })).ok, []);
  await context.close();
});

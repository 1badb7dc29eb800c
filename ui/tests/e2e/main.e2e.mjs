// The main window in Chromium against the real core: the setup gate, dates, and the
// session sidebar with search, rename, delete and its reloads.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { handled, launchBrowser, newContext, openPage, recordEvents, sent, shot, startHost, waitFor } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A fresh core (empty database) for one test, with the main page open once `setup` ran.
async function mainWindow(t, { complete = true, sessions = [], settings = {}, timezoneId } = {}) {
  const host = await startHost();
  t.after(() => host.stop());
  if (complete) await host.invoke('main', 'complete_setup');
  for (const [key, value] of Object.entries(settings)) await host.invoke('main', 'update_setting', { key, value });
  const ids = sessions.length ? await host.addSessions(sessions) : [];
  const context = await newContext(browser, host, { timezoneId });
  t.after(() => context.close());
  const page = await openPage(context, host, 'main');
  return { host, context, page, ids };
}

const row = (page, title) => page.locator('.session-row', { hasText: title });
const titles = (page) => page.locator('.session-row .sidebar-item-label').allTextContents();

test('setup pending: the gate, until another window announces setup-complete', async (t) => {
  const { host, context, page } = await mainWindow(t, { complete: false });
  await page.getByText('Please complete the setup wizard to get started.').waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Parlowen' }).count(), 1);
  await shot(page, 'main-setup-pending');

  const setup = await openPage(context, host, 'setup');
  await setup.evaluate(() =>
    window.webkit.messageHandlers.parlowen.postMessage({ cmd: 'plugin:event|emit', args: { event: 'setup-complete', payload: {} } }),
  );
  await page.getByText('No recordings yet').waitFor();
  assert.equal(await page.getByText('Please complete the setup wizard to get started.').count(), 0);
  await shot(page, 'main-no-sessions');
});

test('dates follow the time format and read stored times as UTC', async (t) => {
  // 23:30 UTC on the 5th is already the 6th in Berlin.
  const cases = [
    { settings: {}, timezoneId: 'Europe/Berlin', date: '06/01/2026' },
    { settings: { time_format: '24h' }, timezoneId: 'Europe/Berlin', date: '06/01/2026' },
    { settings: { time_format: '12h' }, timezoneId: 'Europe/Berlin', date: '01/06/2026' },
    { settings: {}, timezoneId: 'UTC', date: '05/01/2026' },
    { settings: { time_format: '12h' }, timezoneId: 'UTC', date: '01/05/2026' },
  ];
  for (const c of cases) {
    await t.test(`${JSON.stringify(c.settings)} in ${c.timezoneId}`, async (tt) => {
      const { page } = await mainWindow(tt, {
        sessions: [{ title: 'Late call', created_at: '2026-01-05 23:30:00' }],
        settings: c.settings,
        timezoneId: c.timezoneId,
      });
      await row(page, 'Late call').getByText(c.date).waitFor();
    });
  }
});

test('search: case-blind, "No matching sessions" when nothing matches', async (t) => {
  const { page } = await mainWindow(t, {
    sessions: [
      { title: 'Weekly sync', created_at: '2026-01-03 09:00:00' },
      { title: 'budget review', created_at: '2026-01-04 09:00:00' },
      { title: 'Design crit', created_at: '2026-01-05 09:00:00' },
    ],
  });
  await row(page, 'Weekly sync').waitFor();
  assert.deepEqual(await titles(page), ['Design crit', 'budget review', 'Weekly sync']);
  await shot(page, 'main-list');

  const search = page.getByPlaceholder('Search...');
  await search.fill('BUDGET');
  await waitFor(async () => (await titles(page)).length === 1, 'one match');
  assert.deepEqual(await titles(page), ['budget review']);
  await search.fill('quarterly');
  await page.getByText('No matching sessions').waitFor();
  assert.deepEqual(await titles(page), []);
  await shot(page, 'main-search-no-match');
  await search.fill('');
  await waitFor(async () => (await titles(page)).length === 3, 'all three again');
});

test('rename: Enter commits the trimmed title once; blanks, the same title and Escape send nothing; leaving commits', async (t) => {
  const { page, ids } = await mainWindow(t, { sessions: [{ title: 'Standup', created_at: '2026-01-05 09:00:00' }] });
  const field = page.getByLabel('Session title');
  const startRename = async (title) => {
    await row(page, title).hover();
    await row(page, title).getByRole('button', { name: 'Rename' }).click();
    await field.waitFor();
  };

  await startRename('Standup');
  assert.equal(await field.evaluate((el) => document.activeElement === el && el.selectionStart === 0 && el.selectionEnd === el.value.length), true);
  await field.fill('   ');
  await field.press('Enter');
  await row(page, 'Standup').waitFor();
  await startRename('Standup');
  await field.fill('Standup');
  await field.press('Enter');
  await startRename('Standup');
  await field.fill('Thrown away');
  await field.press('Escape');
  await row(page, 'Standup').waitFor();
  assert.deepEqual(await sent(page, 'rename_session'), []);

  await startRename('Standup');
  await field.fill('  Daily standup  ');
  await shot(page, 'main-rename');
  await field.press('Enter');
  await row(page, 'Daily standup').waitFor();
  assert.deepEqual(await sent(page, 'rename_session'), [{ cmd: 'rename_session', args: { id: ids[0], title: 'Daily standup' } }]);

  await startRename('Daily standup');
  await field.fill('Retro');
  await page.getByPlaceholder('Search...').click();
  await row(page, 'Retro').waitFor();
  assert.equal((await sent(page, 'rename_session')).length, 2);
});

test('delete: Delete, then Confirm; Cancel sends nothing; the selected session leaves the selection', async (t) => {
  const { page, ids } = await mainWindow(t, {
    sessions: [
      { title: 'Keep me', created_at: '2026-01-04 09:00:00' },
      { title: 'Drop me', created_at: '2026-01-05 09:00:00' },
    ],
  });
  await row(page, 'Drop me').click();
  await page.locator('.content').getByText('Drop me').waitFor();

  await row(page, 'Drop me').hover();
  await row(page, 'Drop me').getByRole('button', { name: 'Delete' }).click();
  await row(page, 'Drop me').getByText('Delete?').waitFor();
  await shot(page, 'main-delete-confirm');
  await row(page, 'Drop me').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await row(page, 'Drop me').getByText('Delete?').count(), 0);
  assert.deepEqual(await sent(page, 'delete_session'), []);

  await row(page, 'Drop me').hover();
  await row(page, 'Drop me').getByRole('button', { name: 'Delete' }).click();
  await row(page, 'Drop me').getByRole('button', { name: 'Confirm' }).click();
  await waitFor(async () => (await titles(page)).length === 1, 'one session left');
  assert.deepEqual(await titles(page), ['Keep me']);
  assert.deepEqual(await sent(page, 'delete_session'), [{ cmd: 'delete_session', args: { id: ids[1] } }]);
  await page.locator('.content').getByText('Select a session').waitFor();
});

test('a long title ends before the row\'s actions, while they show and while Delete asks', async (t) => {
  const title = 'Quarterly planning with the whole product and engineering leadership team';
  const { page } = await mainWindow(t, { sessions: [{ title, created_at: '2026-01-05 09:00:00' }] });
  const clear = async (state) => {
    const [label, actions] = await Promise.all([
      row(page, title).locator('.sidebar-item-label').boundingBox(),
      row(page, title).locator('.session-actions').boundingBox(),
    ]);
    assert.ok(label.x + label.width <= actions.x, `${state}: the title runs to ${label.x + label.width}, the actions start at ${actions.x}`);
  };
  await row(page, title).hover();
  await clear('hover');
  await shot(page, 'main-row-long-title');
  await row(page, title).getByRole('button', { name: 'Delete' }).click();
  await row(page, title).getByText('Delete?').waitFor();
  await clear('Delete?');
  await shot(page, 'main-row-long-title-delete');
});

test('keyboard: Tab reaches a row and its Rename and Delete, which show on focus; Enter renames, deletes', async (t) => {
  const { page, ids } = await mainWindow(t, {
    sessions: [
      { title: 'Keep me', created_at: '2026-01-04 09:00:00' },
      { title: 'Drop me', created_at: '2026-01-05 09:00:00' },
    ],
  });
  const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
  await row(page, 'Drop me').waitFor();
  const shown = () => row(page, 'Drop me').locator('.session-actions').evaluate((e) => getComputedStyle(e).opacity);
  assert.equal(await shown(), '0');
  await page.locator('#session-search').focus();
  await page.keyboard.press('Tab');
  await waitFor(() => page.evaluate(() => document.activeElement?.classList.contains('sidebar-item')), 'the row focused');
  assert.equal(await shown(), '1');
  await page.keyboard.press('Tab');
  assert.equal(await focusedLabel(), 'Rename');
  await shot(page, 'main-row-actions-keyboard');
  await page.keyboard.press('Enter');
  // The field takes the focus once it is drawn.
  await waitFor(() => page.evaluate(() => document.activeElement?.classList.contains('rename-input')), 'the rename field focused');
  await page.keyboard.type('Dropped');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await titles(page)).includes('Dropped'), 'the renamed row');
  assert.equal(await focusedLabel(), 'Rename');
  await page.keyboard.press('Tab');
  assert.equal(await focusedLabel(), 'Delete');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await focusedLabel()) === 'Cancel', 'the question, Cancel focused');
  await shot(page, 'main-delete-keyboard');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusedLabel(), 'Confirm');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await titles(page)).length === 1, 'one session left');
  assert.deepEqual(await sent(page, 'rename_session'), [{ cmd: 'rename_session', args: { id: ids[1], title: 'Dropped' } }]);
  assert.deepEqual(await sent(page, 'delete_session'), [{ cmd: 'delete_session', args: { id: ids[1] } }]);
});

test('the list reloads on a recording of a session it does not hold, the final recording status, session-changed and a finished summary only', async (t) => {
  const { host, page } = await mainWindow(t);
  await page.getByText('No recordings yet').waitFor();
  await recordEvents(page);
  const cases = [
    { event: 'recording-status', payload: { is_recording: true, is_paused: false, duration_seconds: 1, audio_level: 0, session_id: 1 }, reloads: true },
    // The same recording's next status: the list was asked for once.
    { event: 'recording-status', payload: { is_recording: true, is_paused: false, duration_seconds: 1.1, audio_level: 0, session_id: 1 }, reloads: false },
    { event: 'recording-status', payload: { is_recording: false, is_paused: false, duration_seconds: 0, audio_level: 0, session_id: null }, reloads: true },
    { event: 'session-changed', payload: 12, reloads: true },
    { event: 'summary-progress', payload: { session_id: 1, status: 'generating', message: '' }, reloads: false },
    { event: 'summary-progress', payload: { session_id: 1, status: 'complete', message: '' }, reloads: true },
    { event: 'summary-progress', payload: { session_id: 1, status: 'error', message: 'x' }, reloads: true },
  ];
  for (const [i, c] of cases.entries()) {
    const loadsBefore = (await sent(page, 'get_sessions')).length;
    await host.emit(c.event, c.payload);
    // A marker after it: once the page has handled the marker, it has handled the event.
    await host.emit('test-marker', i);
    await waitFor(async () => (await handled(page)).some(([e, p]) => e === 'test-marker' && p === i), `marker ${i}`);
    // A session the list does not hold is read first (get_session), then the list loads.
    if (c.reloads) await waitFor(async () => (await sent(page, 'get_sessions')).length > loadsBefore, `the reload after ${c.event}`);
    const loads = (await sent(page, 'get_sessions')).length - loadsBefore;
    assert.equal(loads, c.reloads ? 1 : 0, `${c.event} ${JSON.stringify(c.payload)}`);
  }
  // A reload shows what the core has now.
  await host.addSessions([{ title: 'Arrived later', created_at: '2026-01-05 09:00:00' }]);
  await host.emit('session-changed', 1);
  await row(page, 'Arrived later').waitFor();
});

test('2,000 sessions: only the rows in view are drawn, a changed one is redrawn in place, the search filters first', async (t) => {
  const at = (i) => new Date(Date.UTC(2026, 0, 5, 9, 0, i)).toISOString().replace('T', ' ').slice(0, 19);
  const { host, page, ids } = await mainWindow(t, {
    sessions: Array.from({ length: 2000 }, (_, i) => ({ title: `Meeting ${i}`, created_at: at(i) })),
  });
  const list = page.locator('.sessions-list');
  await row(page, 'Meeting 1999').waitFor();
  assert.equal(await list.getAttribute('data-count'), '2000');
  const drawn = await page.locator('.session-row').count();
  assert.ok(drawn > 5 && drawn < 60, `${drawn} rows drawn`);

  // Row 1,000 from the top is Meeting 999.
  await page.locator('.sessions').evaluate((el) => el.scrollTo({ top: 1000 * 46 }));
  await row(page, 'Meeting 999').waitFor();
  assert.ok((await page.locator('.session-row').count()) < 60);
  assert.ok(await row(page, 'Meeting 999').isVisible());
  await shot(page, 'main-long-list-scrolled');

  await recordEvents(page);
  const loads = (await sent(page, 'get_sessions')).length;
  await host.invoke('main', 'rename_session', { id: ids[999], title: 'Renamed in place' });
  await host.emit('session-changed', ids[999]);
  await row(page, 'Renamed in place').waitFor();
  assert.equal((await sent(page, 'get_sessions')).length, loads);
  assert.deepEqual((await sent(page, 'get_session')).map((c) => c.args), [{ id: ids[999] }]);

  // Meeting 12, 120 to 129 and 1200 to 1299.
  await page.getByPlaceholder('Search...').fill('meeting 12');
  await waitFor(async () => (await list.getAttribute('data-count')) === '111', 'the 111 matches');
  await page.locator('.sessions').evaluate((el) => el.scrollTo({ top: 0 }));
  await row(page, 'Meeting 1299').waitFor();
  assert.ok((await titles(page)).every((title) => title.startsWith('Meeting 12')));
});

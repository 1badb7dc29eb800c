// The browser test host itself: closed to everyone but the test, and a faithful bridge for
// the pages (commands to the real core, events and window-to-window events by label).
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { connect } from 'node:net';
import { after, before, test } from 'node:test';
import { handled, launchBrowser, newContext, openPage, recordEvents, startHost, waitFor } from './harness.mjs';

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// One raw request with exactly these headers (node:http lets a test set Host and Origin).
function raw(method, path, headers, body) {
  const { hostname, port } = new URL(host.url);
  return new Promise((resolve, reject) => {
    const req = request({ hostname, port, method, path, headers, setHost: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('only requests with the token, the own Host and the own Origin are served', async () => {
  const own = new URL(host.url).host;
  const token = host.token;
  const cases = [
    { name: 'all three right', headers: { Host: own, 'X-Parlowen-Token': token }, status: 200 },
    { name: 'own Origin', headers: { Host: own, Origin: host.url, 'X-Parlowen-Token': token }, status: 200 },
    { name: 'no token', headers: { Host: own }, status: 403 },
    { name: 'another token', headers: { Host: own, 'X-Parlowen-Token': `${token.slice(0, -1)}${token.endsWith('0') ? '1' : '0'}` }, status: 403 },
    { name: 'token as a prefix', headers: { Host: own, 'X-Parlowen-Token': token.slice(0, -1) }, status: 403 },
    { name: 'a web page', headers: { Host: own, Origin: 'https://example.org', 'X-Parlowen-Token': token }, status: 403 },
    { name: 'localhost origin', headers: { Host: own, Origin: `http://localhost:${new URL(host.url).port}`, 'X-Parlowen-Token': token }, status: 403 },
    { name: 'opaque origin', headers: { Host: own, Origin: 'null', 'X-Parlowen-Token': token }, status: 403 },
    { name: 'rebound name', headers: { Host: `evil.example:${new URL(host.url).port}`, 'X-Parlowen-Token': token }, status: 403 },
    { name: 'no Host', headers: { 'X-Parlowen-Token': token }, status: 403 },
  ];
  const invocation = JSON.stringify({ label: 'main', cmd: 'get_sessions', args: {} });
  for (const c of cases) {
    const json = { ...c.headers, 'Content-Type': 'application/json' };
    assert.equal(await raw('GET', '/index.html', c.headers), c.status, `page, ${c.name}`);
    assert.equal(await raw('POST', '/invoke', json, invocation), c.status, `invoke, ${c.name}`);
    assert.equal(await raw('GET', '/control/calls', c.headers), c.status, `control, ${c.name}`);
  }
});

test('the host listens on 127.0.0.1 alone', async () => {
  const { port } = new URL(host.url);
  const reached = (address) =>
    new Promise((resolve) => {
      const socket = connect({ host: address, port: Number(port) });
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
  assert.equal(await reached('127.0.0.1'), true);
  // Another loopback address reaches a socket bound to every address, not this one.
  assert.equal(await reached('127.0.0.2'), false);
});

test('a page reaches the real core and the console line reaches its log', async () => {
  const context = await newContext(browser, host);
  const page = await openPage(context, host, 'main');
  await page.evaluate(() => console.error('page says hello'));
  await host.waitForLog(/frontend.*page says hello/);
  const status = await page.evaluate(() => window.webkit.messageHandlers.parlowen.postMessage({ cmd: 'get_setup_status' }));
  assert.equal(typeof status.ok.setup_completed, 'boolean');
  const unknown = await page.evaluate(() => window.webkit.messageHandlers.parlowen.postMessage({ cmd: 'Get_sessions' }));
  assert.deepEqual(unknown, { error: 'Command Get_sessions not found' });
  await context.close();
});

test('events reach every page, window-to-window events to one label, shell operations are recorded', async () => {
  const context = await newContext(browser, host);
  const main = await openPage(context, host, 'main');
  const overlay = await openPage(context, host, 'overlay');
  await recordEvents(main);
  await recordEvents(overlay);
  const received = handled;
  const send = (page, cmd, args) => page.evaluate(([c, a]) => window.webkit.messageHandlers.parlowen.postMessage({ cmd: c, args: a }), [cmd, args]);

  await host.emit('session-changed', { id: 7 });
  await send(main, 'plugin:event|emit_to', { label: 'overlay', event: 'only-overlay', payload: { n: 1 } });
  await send(overlay, 'plugin:event|emit', { event: 'setup-complete', payload: {} });
  await waitFor(async () => (await received(overlay)).length === 3, 'three events in the overlay');
  await waitFor(async () => (await received(main)).length === 2, 'two events in the main page');
  assert.deepEqual(await received(overlay), [
    ['session-changed', { id: 7 }],
    ['only-overlay', { n: 1 }],
    ['setup-complete', {}],
  ]);
  assert.deepEqual(await received(main), [
    ['session-changed', { id: 7 }],
    ['setup-complete', {}],
  ]);

  assert.deepEqual(await send(overlay, 'plugin:window|hide', { label: 'overlay' }), { ok: null });
  assert.deepEqual(await send(main, 'plugin:window|is_visible', { label: 'overlay' }), { ok: false });
  const calls = await host.calls();
  assert.deepEqual(
    calls.shell.filter((c) => c.name === 'plugin:window|hide'),
    [{ label: 'overlay', name: 'plugin:window|hide', args: { label: 'overlay' } }],
  );
  assert.equal(calls.visible.overlay, false);
  await context.close();
});

// The two detail-view measurements of ui_pages_bench, in Chromium through the browser test
// host (PARLOWEN_UI_HOST). Prints one "pair <ours> <reference>" line per pair (seconds) and
// "info <name> <value>" lines.
//   transcript-first  a transcript of 10,000 segments: from the get_transcript answer to its
//                     first 100 rows drawn, against 100 plain rows of the same texts in the
//                     same page
//   transcript-more   each further 100 rows after a scroll to the list's end, against 100
//                     more plain rows
//   summary-tokens    main-thread time of 1,500 summary-token events into an expanded card,
//                     one every 10 ms as a fast engine streams them (so the card draws its
//                     growing text many times), against the same events to a bare handler
//                     that gathers them and parses, sanitises and draws the text once at the
//                     last one
import { fileURLToPath } from 'node:url';
import { launchBrowser, newContext, openPage, startHost } from '../ui/tests/e2e/harness.mjs';

const which = process.argv[2];
const out = (...words) => console.log(words.join(' '));
const ui = (p) => fileURLToPath(new URL(`../ui/node_modules/${p}`, import.meta.url));

// Notes when the first get_transcript answer arrives and when its first 100 rows are drawn.
function transcriptTiming() {
  const bridge = window.webkit.messageHandlers.parlowen;
  const post = bridge.postMessage.bind(bridge);
  window.__bench = { texts: null, answerAt: 0, drawnAt: 0 };
  bridge.postMessage = async (message) => {
    const answer = await post(message);
    if (message.cmd === 'get_transcript' && answer.ok?.length && !window.__bench.answerAt) {
      window.__bench.texts = answer.ok.map((s) => s.text);
      window.__bench.answerAt = performance.now();
      const rows = document.getElementsByClassName('segment-row');
      const observer = new MutationObserver(() => {
        if (rows.length < 100) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => (window.__bench.drawnAt = performance.now())));
      });
      observer.observe(document, { childList: true, subtree: true });
    }
    return answer;
  };
}

// `count` plain rows of the transcript's texts from `from` on, in a box of their own; the
// time to the frame after them.
function plainRows(page, from, count) {
  return page.evaluate(
    async ([start, n]) => {
      const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
      let box = document.getElementById('bench-plain');
      if (!box) {
        box = document.createElement('div');
        box.id = 'bench-plain';
        box.style.cssText = 'position:fixed;left:300px;top:0;width:600px;height:300px;overflow:auto;background:#f5ede1';
        document.body.append(box);
      }
      if (start === 0) box.replaceChildren();
      const t0 = performance.now();
      for (const text of window.__bench.texts.slice(start, start + n)) {
        const row = document.createElement('div');
        row.textContent = text;
        box.append(row);
      }
      await nextFrame();
      return (performance.now() - t0) / 1000;
    },
    [from, count],
  );
}

async function transcriptPage(browser, host) {
  await host.invoke('main', 'complete_setup');
  const [id] = await host.addSessions([{ title: 'Ten thousand lines', created_at: '2026-01-05 14:03:00', duration: 20000 }]);
  const segments = Array.from({ length: 10_000 }, (_, i) => ({ start_ms: i * 2000, end_ms: i * 2000 + 1900, text: `Line ${i}: we went through item ${i % 97} of the plan` }));
  await host.addSegments(id, segments);
  const context = await newContext(browser, host);
  const page = await openPage(context, host, 'main', { init: transcriptTiming });
  const open = async () => {
    await page.locator('.session-row .sidebar-item').first().click();
    await page.waitForFunction(() => window.__bench?.drawnAt > 0, null, { timeout: 120_000 });
    return page.evaluate(() => (window.__bench.drawnAt - window.__bench.answerAt) / 1000);
  };
  return { context, page, open };
}

async function transcriptFirst(browser, host) {
  const { context, page, open } = await transcriptPage(browser, host);
  await open();
  for (let i = 0; i < 20; ++i) {
    let ours;
    let reference;
    const again = async () => {
      await page.reload();
      await page.evaluate(() => window.__parlowenHostReady);
      return open();
    };
    if (i % 2 === 0) {
      ours = await again();
      reference = await plainRows(page, 0, 100);
    } else {
      reference = await plainRows(page, 0, 100);
      ours = await again();
    }
    out('pair', ours, reference);
  }
  await context.close();
}

async function transcriptMore(browser, host) {
  const { context, page, open } = await transcriptPage(browser, host);
  await open();
  await plainRows(page, 0, 100);
  const more = () =>
    page.evaluate(async () => {
      const list = document.querySelector('.segment-list');
      const rows = list.getElementsByClassName('segment-row');
      const want = rows.length + 100;
      const t0 = performance.now();
      await new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (rows.length < want) return;
          observer.disconnect();
          resolve();
        });
        observer.observe(list, { childList: true });
        list.scrollTo({ top: list.scrollHeight });
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
      return (performance.now() - t0) / 1000;
    });
  for (let i = 1; i <= 30; ++i) {
    let ours;
    let reference;
    if (i % 2 === 0) {
      ours = await more();
      reference = await plainRows(page, i * 100, 100);
    } else {
      reference = await plainRows(page, i * 100, 100);
      ours = await more();
    }
    out('pair', ours, reference);
  }
  out('info', 'rows', await page.locator('.segment-row').count());
  await context.close();
}

async function summaryTokens(browser, host) {
  await host.invoke('main', 'complete_setup');
  const [id, refId] = await host.addSessions([
    { title: 'Streaming', created_at: '2026-01-05 14:03:00' },
    { title: 'Bare reference', created_at: '2026-01-05 13:03:00' },
  ]);
  // The reference's parser and sanitiser, as globals beside the page's own.
  const ctx = await newContext(browser, host);
  await ctx.addInitScript({ path: ui('marked/lib/marked.umd.js') });
  await ctx.addInitScript({ path: ui('dompurify/dist/purify.min.js') });
  const main = await openPage(ctx, host, 'main');
  await main.locator('.session-row .sidebar-item', { hasText: 'Streaming' }).click();
  await main.locator('.detail-title', { hasText: 'Streaming' }).waitFor();
  const words = ['The', 'team', 'agreed', 'to', 'ship', 'the', '**beta**', 'on', 'Friday', '-', 'review', '`open`', 'issues'];
  const tokens = Array.from({ length: 1500 }, (_, i) => (i % 40 === 39 ? '\n- ' : `${words[i % words.length]} `));
  // Counts the tokens the page has handled; the reference's tokens go to a bare handler that
  // gathers them and parses, sanitises and draws the text once, at the last one.
  await main.evaluate(
    ([ref, count]) => {
      window.__tokens = 0;
      const bare = { text: '', count: 0, done: 0 };
      window.__bare = bare;
      const box = document.createElement('div');
      box.className = 'markdown';
      box.style.cssText = 'position:fixed;right:16px;bottom:16px;width:300px;height:240px;overflow:auto;background:#f5ede1';
      document.body.append(box);
      const deliver = window.__parlowenEvent;
      window.__parlowenEvent = (event, payload) => {
        if (event === 'summary-token' && payload.session_id === ref) {
          bare.text += payload.token;
          bare.count += 1;
          if (bare.count < count) return;
          box.innerHTML = window.DOMPurify.sanitize(window.marked.parse(bare.text, { gfm: true, breaks: true, async: false }));
          bare.text = '';
          bare.count = 0;
          bare.done += 1;
          return;
        }
        deliver(event, payload);
        if (event === 'summary-token') window.__tokens += 1;
      };
    },
    [refId, tokens.length],
  );
  const session = await ctx.newCDPSession(main);
  await session.send('Performance.enable');
  const busy = async () => (await session.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const card = main.locator(`[data-activity-id="summary-${id}"]`);
  const frame = () => main.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
  let rounds = 0;
  let bareRounds = 0;
  // One token every 10 ms (or as fast as they go, when sending takes longer); answers the
  // main-thread time of each third of the tokens.
  const stream = async (session) => {
    const start = performance.now();
    const marks = [await busy()];
    for (const [i, token] of tokens.entries()) {
      const wait = start + i * 10 - performance.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      await host.emit('summary-token', { session_id: session, token });
      if ((i + 1) % (tokens.length / 3) === 0) marks.push(await busy());
    }
    return marks.slice(1).map((m, i) => m - marks[i]);
  };
  const thirds = [];

  const ours = async () => {
    await host.emit('summary-progress', { session_id: id, status: 'chunked', detail: 'Combining summaries...' });
    await card.waitFor();
    if (!(await card.getAttribute('class')).includes('activity-expanded')) await card.locator('.activity-header').click();
    const before = await busy();
    thirds.push(await stream(id));
    await main.waitForFunction((n) => window.__tokens >= n, (rounds + 1) * tokens.length, { timeout: 300_000 });
    rounds += 1;
    // The frame after the last token.
    await frame();
    return (await busy()) - before;
  };
  const reference = async () => {
    const before = await busy();
    await stream(refId);
    await main.waitForFunction((n) => window.__bare.done >= n, bareRounds + 1, { timeout: 300_000 });
    bareRounds += 1;
    await frame();
    return (await busy()) - before;
  };
  const perToken = { ours: [], reference: [] };
  for (let i = 0; i < 6; ++i) {
    let a;
    let b;
    if (i % 2 === 0) {
      a = await ours();
      b = await reference();
    } else {
      b = await reference();
      a = await ours();
    }
    out('pair', a, b);
    perToken.ours.push((a * 1e3) / tokens.length);
    perToken.reference.push((b * 1e3) / tokens.length);
  }
  const median = (values) => {
    const v = [...values].sort((x, y) => x - y);
    return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  };
  out('info', 'tokens', tokens.length);
  out('info', 'main_thread_ms_per_token_ours', median(perToken.ours));
  out('info', 'main_thread_ms_per_token_bare', median(perToken.reference));
  // Flat when a token costs the same however long the text already is.
  for (const [i, name] of ['first', 'second', 'last'].entries()) {
    out('info', `main_thread_ms_per_token_ours_${name}_third`, median(thirds.map((t) => (t[i] * 3e3) / tokens.length)));
  }
  await ctx.close();
}

const host = await startHost();
const browser = await launchBrowser();
try {
  if (which === 'transcript-first') await transcriptFirst(browser, host);
  else if (which === 'transcript-more') await transcriptMore(browser, host);
  else if (which === 'summary-tokens') await summaryTokens(browser, host);
  else throw new Error(`unknown measurement ${which}`);
} finally {
  await browser.close();
  await host.stop();
}

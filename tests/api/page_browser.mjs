// The API page in a real browser: it shows our document, requests nothing from another
// origin, breaks no rule of its own Content-Security-Policy, and "Try it out" with a token
// reaches the API. A page of another site cannot frame it, and a name of another site that
// resolves to the loopback address (DNS rebinding) reads nothing from the server. Every name
// but those mapped here resolves to nothing, and a request to another origin is aborted
// before it leaves.
// Usage: node page_browser.mjs <ui folder> <chromium> <port> <token> <screenshot.png>
import { createRequire } from "node:module";
import { join } from "node:path";

const [ui, executablePath, port, token, screenshot] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const rebound = `http://evil.example:${port}`;
const { chromium } = createRequire(join(ui, "package.json"))("playwright-core");

const timeout = 120_000;  // a loaded machine: generous, and only ever waiting for a condition
const failures = [];
const expect = (ok, what) => {
  if (!ok) failures.push(what);
};

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--host-resolver-rules=MAP evil.example 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(timeout);
  const origin = new URL(base).origin;
  const foreign = [];
  await page.route(
    (url) => url.protocol !== "data:" && url.protocol !== "blob:" && url.origin !== origin,
    (route) => {
      foreign.push(route.request().url());
      return route.abort();
    },
  );

  // Breaches of the page's policy, as the page itself sees them.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.goto(base + "/");
  await page.locator(".info .title").filter({ hasText: "Parlowen API" }).waitFor();
  const tags = await page.locator(".opblock-tag-section h3.opblock-tag").evaluateAll((hs) => hs.map((h) => h.dataset.tag));
  expect(JSON.stringify(tags) === JSON.stringify(["info", "recording", "sessions", "summaries", "templates"]),
         `tags ${JSON.stringify(tags)}`);
  const operations = await page.locator(".opblock").count();
  expect(operations === 19, `${operations} operations`);

  // Authorize with the token, then try GET /api/recording/status.
  await page.locator(".auth-wrapper .btn.authorize").click();
  await page.locator(".modal-ux input").fill(token);
  await page.locator(".modal-ux .auth-btn-wrapper .btn.authorize").click();
  await page.locator(".modal-ux .btn-done").click();
  const op = page.locator("#operations-recording-status");
  await op.locator(".opblock-summary").click();
  await op.locator(".try-out__btn").click();
  await op.locator(".btn.execute").click();
  const live = op.locator(".live-responses-table .response");
  await live.locator(".response-col_status").filter({ hasText: "200" }).waitFor();
  const body = await live.locator(".response-col_description pre").first().innerText();
  expect(body.includes('"is_recording": false'), `answer ${body}`);
  await page.screenshot({ path: screenshot, fullPage: true });
  expect(foreign.length === 0, `requests to other origins: ${foreign.join(", ")}`);
  const violations = await page.evaluate(() => window.__violations);
  expect(violations.length === 0, `policy breaches: ${violations.join(", ")}`);

  // Another site's page cannot frame it.
  const framing = await browser.newPage();
  await framing.route(`${rebound}/frame`, (route) =>
    route.fulfill({ contentType: "text/html", body: `<iframe src="${base}/"></iframe>` }));
  await framing.goto(`${rebound}/frame`, { waitUntil: "load" });  // the frame's load included
  const inner = framing.frames().find((f) => f !== framing.mainFrame());
  expect(inner, "the framing page has no frame");
  // A refused frame holds the browser's error page, where the page's own element is missing.
  const framed = inner ? await inner.evaluate(() => !!document.querySelector("#swagger-ui")).catch(() => false) : false;
  expect(!framed, "the page was shown inside another site's frame");

  // DNS rebinding: the other site's name on our port is refused on every path, and its page
  // cannot read our answers same-origin.
  const evil = await browser.newPage();
  const refused = await evil.goto(`${rebound}/`);
  expect(refused.status() === 421, `the page under another name: ${refused.status()}`);
  const reads = await evil.evaluate(async () => {
    const out = [];
    for (const path of ["/api/info", "/api-docs/openapi.json", "/swagger-ui-bundle.js"]) {
      const r = await fetch(path);
      out.push(`${path} ${r.status} ${(await r.text()).slice(0, 40)}`);
    }
    return out;
  });
  for (const r of reads) expect(r.includes(" 421 {\"error\":\"Unknown host"), `read under another name: ${r}`);
} finally {
  await browser.close();
}
for (const f of failures) console.log(f);
console.log(`${failures.length ? 0 : 1} passed, ${failures.length ? 1 : 0} failed`);
process.exit(failures.length ? 1 : 0);

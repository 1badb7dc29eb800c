// The API page in a real browser: it shows our document, requests nothing from another
// origin, and "Try it out" with a token reaches the API. The page is opened under a host
// name of its own (mapped to the loopback address), as the page skips some outside requests
// for localhost and 127.0.0.1 only; every other name resolves to nothing, and a request to
// another origin is aborted before it leaves.
// Usage: node page_browser.mjs <ui folder> <chromium> <port> <token> <screenshot.png>
import { createRequire } from "node:module";
import { join } from "node:path";

const [ui, executablePath, port, token, screenshot] = process.argv.slice(2);
const host = "parlowen-api.test";
const base = `http://${host}:${port}`;
const { chromium } = createRequire(join(ui, "package.json"))("playwright-core");

const timeout = 120_000;  // a loaded machine: generous, and only ever waiting for a condition
const failures = [];
const expect = (ok, what) => {
  if (!ok) failures.push(what);
};

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: [`--host-resolver-rules=MAP ${host} 127.0.0.1, MAP * ~NOTFOUND`],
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
} finally {
  await browser.close();
}
for (const f of failures) console.log(f);
console.log(`${failures.length ? 0 : 1} passed, ${failures.length ? 1 : 0} failed`);
process.exit(failures.length ? 1 : 0);

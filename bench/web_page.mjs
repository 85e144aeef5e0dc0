// The web client in headless Chromium against a release server: the bytes of the page and
// its assets (aim: at most 100 KB, with no request outside the server), and with 10,000
// notes in the account, the time from navigation to the rendered list (aim: at most 1 s)
// and from a keystroke in the filter to the next frame (aim: at most 100 ms).
//
// Environment: QUILLMERE_BINARY, QUILLMERE_SCHEMA; BENCH_NOTES (default 10000), BENCH_RUNS
// (default 5).
import { apiCall, launchBrowser, startServer } from "./support.mjs";

const noteCount = Number(process.env.BENCH_NOTES ?? 10_000);
const runs = Number(process.env.BENCH_RUNS ?? 5);
const words = ["groceries", "ideas", "garden", "letters", "travel", "books", "recipes", "work"];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const line = (label, value, aim, unit) =>
  console.log(`${label.padEnd(44)} ${value.toFixed(1).padStart(8)} ${unit}` +
              `   aim <= ${aim} ${unit}   ratio ${(value / aim).toFixed(2)}`);

const server = await startServer({
  binary: process.env.QUILLMERE_BINARY,
  schema: process.env.QUILLMERE_SCHEMA,
  maxStorage: 1_000_000_000,
});
const browser = await launchBrowser();
try {
  const signup = await apiCall(server, "/api/signup",
    { username: "bench", password: "bench", legacyPassword: "nil" },
    { "X-Quillmere-Version": "200" });
  const token = signup.body.key;
  const notes = Array.from({ length: noteCount }, (_, i) => ({
    created: "1700000000",
    edited: "1700000000",
    title: `${words[i % words.length]} note ${i} ${words[(i * 7) % words.length]}`,
    content: "",
  }));
  const imported = await apiCall(server, "/api/importnotes",
    { secretKey: token, notes: JSON.stringify(notes) });
  if (imported.status !== 200) throw new Error(`import failed: ${JSON.stringify(imported.body)}`);

  // The page's own bytes, on a first visit with an empty cache.
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    let bytes = 0;
    let files = 0;
    const outside = [];
    page.on("request", (request) => {
      if (!request.url().startsWith(`${server.url}/`)) outside.push(request.url());
    });
    const bodies = [];
    page.on("response", (response) => {
      if (response.url().startsWith(`${server.url}/api/`)) return;
      files += 1;
      bodies.push(response.body().then((body) => {
        bytes += body.length;
      }));
    });
    await page.goto(`${server.url}/`, { waitUntil: "networkidle" });
    await page.getByRole("heading", { name: "Log in" }).waitFor();
    await Promise.all(bodies);
    console.log(`page and assets: ${files} files`);
    line("page and assets, total", bytes / 1024, 100, "KB");
    console.log(`requests outside the server: ${outside.length}${outside.length ? " " + outside : ""}`);
    await context.close();
  }

  // The list of every note, from navigation to the frame after it was put in the page.
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  await context.addInitScript((secretKey) => {
    localStorage.setItem("quillmere.session", secretKey);
    new PerformanceObserver((entries) => {
      if (!entries.getEntriesByName("quillmere:notes-listed").length) return;
      requestAnimationFrame(() => setTimeout(() => {
        window.__listedAt = performance.now();
      }, 0));
    }).observe({ type: "mark" });
  }, token);
  const page = await context.newPage();
  const listTimes = [];
  for (let run = 0; run < runs; run += 1) {
    await page.goto(`${server.url}/#/notes`);
    await page.waitForFunction(() => window.__listedAt !== undefined, null, { timeout: 30_000 });
    const counted = await page.locator("#notes-count").textContent();
    if (!counted.startsWith(`${noteCount.toLocaleString("en-US")} notes`)) {
      throw new Error(`the list says "${counted}" for ${noteCount} notes`);
    }
    listTimes.push(await page.evaluate(() => window.__listedAt));
    await page.goto("about:blank");
  }
  line(`list of ${noteCount.toLocaleString("en-US")} notes rendered (median of ${runs})`,
    median(listTimes), 1000, "ms");

  // A filter on the titles, from the input event to the next frame.
  await page.goto(`${server.url}/#/notes`);
  await page.waitForFunction(() => window.__listedAt !== undefined, null, { timeout: 30_000 });
  const filterTimes = [];
  for (let run = 0; run < runs; run += 1) {
    for (const needle of [words[run % words.length], "note 12", ""]) {
      filterTimes.push(await page.evaluate((text) => new Promise((resolve) => {
        const filter = document.getElementById("filter");
        const start = performance.now();
        filter.value = text;
        filter.dispatchEvent(new Event("input", { bubbles: true }));
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      }), needle));
    }
  }
  line(`filter applied over ${noteCount.toLocaleString("en-US")} notes (median of ${filterTimes.length})`,
    median(filterTimes), 100, "ms");
  console.log(`filter, slowest of ${filterTimes.length}: ${Math.max(...filterTimes).toFixed(1)} ms`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}

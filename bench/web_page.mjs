// The web client in headless Chromium against a release server: the bytes of the page and
// its assets on a first visit and with every file the page can load, the Markdown library
// included (aim: at most 150 KB, with no request outside the server), and with 10,000 notes
// in the account, the time from navigation to a usable list (its first rows; aim: at most
// 1 s) and to the whole list, and from a keystroke in the filter or a new sort order to the
// next frame (aim: at most 100 ms each).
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
    content: `${words[(i * 3) % words.length]} and ${words[(i * 5) % words.length]}: ` +
      "a first line of a note as people write them\nand a second line",
  }));
  const imported = await apiCall(server, "/api/importnotes",
    { secretKey: token, notes: JSON.stringify(notes) });
  if (imported.status !== 200) throw new Error(`import failed: ${JSON.stringify(imported.body)}`);

  // The page's own bytes, on a first visit with an empty cache.
  {
    const context = await browser.newContext();
    const page = await context.newPage();
    let bytes = 0; // as sent (the server compresses for browsers that take gzip)
    let decoded = 0;
    let files = 0;
    const outside = [];
    page.on("request", (request) => {
      if (!request.url().startsWith(`${server.url}/`)) outside.push(request.url());
    });
    const bodies = [];
    page.on("response", (response) => {
      if (response.url().startsWith(`${server.url}/api/`)) return;
      files += 1;
      bodies.push(Promise.all([response.body(), response.request().sizes()])
        .then(([body, sizes]) => {
          decoded += body.length;
          bytes += sizes.responseBodySize;
        }));
    });
    await page.goto(`${server.url}/`, { waitUntil: "networkidle" });
    await page.getByRole("heading", { name: "Log in" }).waitFor();
    await Promise.all(bodies);
    console.log(`page and assets on a first visit: ${files} files`);
    line("page and assets, first visit", bytes / 1024, 150, "KB");
    console.log(`  (${(decoded / 1024).toFixed(1)} KB uncompressed)`);

    // Then a note in Preview, which loads the rest: every file the page has.
    await page.evaluate((secretKey) => {
      localStorage.setItem("quillmere.session", secretKey);
      localStorage.setItem("quillmere.mode", "preview");
    }, token);
    const first = await apiCall(server, "/api/notes/summaries",
      { secretKey: token, order: "edited", limit: 1, cursor: "" });
    await page.goto(`${server.url}/#/note/${first.body.notes[0].id}`);
    await page.getByRole("region", { name: "Preview" }).locator("p").first().waitFor();
    await page.waitForLoadState("networkidle");
    await Promise.all(bodies);
    console.log(`page and assets with the Markdown library: ${files} files`);
    line("page and assets, every file", bytes / 1024, 150, "KB");
    console.log(`  (${(decoded / 1024).toFixed(1)} KB uncompressed)`);
    console.log(`requests outside the server: ${outside.length}${outside.length ? " " + outside : ""}`);
    await context.close();
  }

  // The list of every note, from navigation to the frame after it was put in the page.
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  await context.addInitScript((secretKey) => {
    localStorage.setItem("quillmere.session", secretKey);
    // The first rows usable, and the whole list in, each at the frame after its mark.
    new PerformanceObserver((entries) => {
      for (const [mark, key] of [["quillmere:notes-listed", "__listedAt"],
        ["quillmere:notes-loaded", "__loadedAt"]]) {
        if (!entries.getEntriesByName(mark).length || window[key] !== undefined) continue;
        requestAnimationFrame(() => setTimeout(() => {
          window[key] = performance.now();
        }, 0));
      }
    }).observe({ type: "mark" });
  }, token);
  const page = await context.newPage();
  const listTimes = [];
  const loadTimes = [];
  const waitLoaded = () =>
    page.waitForFunction(() => window.__loadedAt !== undefined, null, { timeout: 60_000 });
  for (let run = 0; run < runs; run += 1) {
    await page.goto(`${server.url}/#/notes`);
    await waitLoaded();
    const counted = await page.locator("#notes-count").textContent();
    if (!counted.startsWith(`${noteCount.toLocaleString("en-US")} notes`)) {
      throw new Error(`the list says "${counted}" for ${noteCount} notes`);
    }
    listTimes.push(await page.evaluate(() => window.__listedAt));
    loadTimes.push(await page.evaluate(() => window.__loadedAt));
    await page.goto("about:blank");
  }
  line(`list of ${noteCount.toLocaleString("en-US")} notes usable (median of ${runs})`,
    median(listTimes), 1000, "ms");
  console.log(`list of ${noteCount.toLocaleString("en-US")} notes all loaded (median of ${runs}): ` +
    `${median(loadTimes).toFixed(1)} ms`);

  // From setting a control's value (and its event) to the next frame, for each value given.
  const framesAfter = async (id, eventName, values) => {
    const times = [];
    for (let run = 0; run < runs; run += 1) {
      for (const value of values(run)) {
        times.push(await page.evaluate(([controlId, type, text]) => new Promise((resolve) => {
          const control = document.getElementById(controlId);
          const start = performance.now();
          control.value = text;
          control.dispatchEvent(new Event(type, { bubbles: true }));
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
        }), [id, eventName, value]));
      }
    }
    return times;
  };
  const report = (what, times) => {
    line(`${what} ${noteCount.toLocaleString("en-US")} notes (median of ${times.length})`,
      median(times), 100, "ms");
    console.log(`${what.split(" ")[0]}, slowest of ${times.length}: ` +
      `${Math.max(...times).toFixed(1)} ms`);
  };

  // A filter on the titles, and another sort order.
  await page.goto(`${server.url}/#/notes`);
  await waitLoaded();
  report("filter applied over",
    await framesAfter("filter", "input", (run) => [words[run % words.length], "note 12", ""]));
  report("sort of", await framesAfter("sort", "change", () => ["title", "created", "edited"]));
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}

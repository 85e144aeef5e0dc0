// The web client in headless Chromium against a release server: the bytes of the page and
// its assets on a first visit and with every file the page can load, the Markdown library
// included (aim: at most 150 KB, with no request outside the server); then for two accounts,
// one of the most notes the page reads whole (2,000) and one of 10,000, which it lists a
// window at a time: the time from navigation to a usable list (its first rows; aim: at most
// 1 s) and to a settled one, the bytes of the replies that took, and from a keystroke in the
// filter, a new sort order or the last keystroke of a word typed in the search to the frame
// that shows the result (aim: at most 100 ms each).
//
// Environment: QUILLMERE_BINARY, QUILLMERE_SCHEMA; BENCH_NOTES (default 10000, the large
// account), BENCH_RUNS (default 5).
import { apiCall, launchBrowser, startServer } from "./support.mjs";

const noteCount = Number(process.env.BENCH_NOTES ?? 10_000);
const runs = Number(process.env.BENCH_RUNS ?? 5);
// The largest account the page reads whole (WHOLE_UP_TO in web/assets/notes.js).
const wholeCount = 2_000;
const words = ["groceries", "ideas", "garden", "letters", "travel", "books", "recipes", "work"];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const line = (label, value, aim, unit) =>
  console.log(`${label.padEnd(52)} ${value.toFixed(1).padStart(8)} ${unit}` +
              `   aim <= ${aim} ${unit}   ratio ${(value / aim).toFixed(2)}`);
const counted = (count) => count.toLocaleString("en-US");

const server = await startServer({
  binary: process.env.QUILLMERE_BINARY,
  schema: process.env.QUILLMERE_SCHEMA,
  maxStorage: 1_000_000_000,
});
const browser = await launchBrowser();

// An account of `count` notes, imported 10,000 at a time; resolves to its token.
async function account(username, count) {
  const signup = await apiCall(server, "/api/signup",
    { username, password: "bench", legacyPassword: "nil" }, { "X-Quillmere-Version": "200" });
  const token = signup.body.key;
  for (let from = 0; from < count; from += 10_000) {
    const notes = Array.from({ length: Math.min(10_000, count - from) }, (_, at) => {
      const i = from + at;
      return {
        created: String(1700000000 + i),
        edited: String(1700000000 + ((i * 7919) % count)),
        title: `${words[i % words.length]} note ${i} ${words[(i * 7) % words.length]}`,
        content: `${words[(i * 3) % words.length]} and ${words[(i * 5) % words.length]}: ` +
          "a first line of a note as people write them\nand a second line",
      };
    });
    const imported = await apiCall(server, "/api/importnotes",
      { secretKey: token, notes: JSON.stringify(notes) });
    if (imported.status !== 200) throw new Error(`import failed: ${JSON.stringify(imported.body)}`);
  }
  return token;
}

try {
  const token = await account("bench", noteCount);
  const wholeToken = await account("whole", wholeCount);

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

  for (const [count, secretKey] of [[wholeCount, wholeToken], [noteCount, token]]) {
    await listFigures(count, secretKey);
  }
} finally {
  await browser.close();
  await server.stop();
}

// The figures of the list and the search for an account of `count` notes.
async function listFigures(count, secretKey) {
  const notes = counted(count);
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  await context.addInitScript((key) => {
    localStorage.setItem("quillmere.session", key);
    localStorage.setItem("quillmere.sort", "edited");
    // The first rows usable, and the list settled, each at the frame after its mark.
    new PerformanceObserver((entries) => {
      for (const [mark, name] of [["quillmere:notes-listed", "__listedAt"],
        ["quillmere:notes-loaded", "__loadedAt"]]) {
        if (!entries.getEntriesByName(mark).length || window[name] !== undefined) continue;
        requestAnimationFrame(() => setTimeout(() => {
          window[name] = performance.now();
        }, 0));
      }
    }).observe({ type: "mark" });
  }, secretKey);
  const page = await context.newPage();
  let apiBytes = 0;
  let apiRequests = 0;
  const sizes = [];
  page.on("response", (response) => {
    if (!response.url().startsWith(`${server.url}/api/`)) return;
    apiRequests += 1;
    sizes.push(response.request().sizes().then((size) => {
      apiBytes += size.responseBodySize;
    }));
  });
  const listTimes = [];
  const loadTimes = [];
  const waitLoaded = () =>
    page.waitForFunction(() => window.__loadedAt !== undefined, null, { timeout: 120_000 });
  let listBytes = 0;
  let listRequests = 0;
  for (let run = 0; run < runs; run += 1) {
    apiBytes = 0;
    apiRequests = 0;
    await page.goto(`${server.url}/#/notes`);
    await waitLoaded();
    const shown = await page.locator("#notes-count").textContent();
    if (!shown.startsWith(`${notes} notes`)) {
      throw new Error(`the list says "${shown}" for ${count} notes`);
    }
    listTimes.push(await page.evaluate(() => window.__listedAt));
    loadTimes.push(await page.evaluate(() => window.__loadedAt));
    await Promise.all(sizes);
    listBytes = apiBytes;
    listRequests = apiRequests;
    await page.goto("about:blank");
  }
  console.log(`\n${notes} notes (${count > wholeCount ? "a window at a time" : "read whole"}):`);
  line(`list usable (median of ${runs})`, median(listTimes), 1000, "ms");
  console.log(`list settled (median of ${runs}): ${median(loadTimes).toFixed(1)} ms, after ` +
    `${listRequests} requests taking ${(listBytes / 1024).toFixed(1)} KB as sent`);

  await page.goto(`${server.url}/#/notes`);
  await waitLoaded();
  // From setting a control's value (and its event) to the frame after the list shows the
  // result: the count names it, and no page of it is still being read.
  const shownAfter = async (id, eventName, value, expected) =>
    page.evaluate(([controlId, type, text, wanted]) => new Promise((resolve) => {
      const control = document.getElementById(controlId);
      const count = document.getElementById("notes-count");
      const list = document.querySelector("ul[data-part=list]");
      const start = performance.now();
      const done = () => !list.hasAttribute("aria-busy") && count.textContent.includes(wanted);
      const observer = new MutationObserver(() => {
        if (!done()) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      });
      observer.observe(count, { childList: true, characterData: true, subtree: true });
      observer.observe(list, { attributes: true, attributeFilter: ["aria-busy"] });
      control.value = text;
      control.dispatchEvent(new Event(type, { bubbles: true }));
    }), [id, eventName, value, expected]);
  const report = (what, times) => {
    line(`${what} (median of ${times.length})`, median(times), 100, "ms");
    console.log(`  slowest of ${times.length}: ${Math.max(...times).toFixed(1)} ms`);
  };

  const filterTimes = [];
  const sortTimes = [];
  for (let run = 0; run < runs; run += 1) {
    for (const text of [words[run % words.length], `note 1${run}`]) {
      filterTimes.push(await shownAfter("filter", "input", text, `“${text}”`));
    }
    filterTimes.push(await shownAfter("filter", "input", "", `${notes} notes`));
    for (const [order, text] of [["title", "by title"], ["created", "newest first"],
      ["edited", "last edited first"]]) {
      sortTimes.push(await shownAfter("sort", "change", order, `${notes} notes, ${text}`));
    }
  }
  report("filter, keystroke to its rows", filterTimes);
  report("sort, change to its rows", sortTimes);

  // The search, typed key by key as a person types (80 ms apart): from the last keystroke to
  // the frame that shows the results for the whole word.
  const searchTimes = [];
  const search = page.locator("#search");
  for (let run = 0; run < runs; run += 1) {
    const query = `${words[run % words.length]} ${run % 2 === 0 ? "note 1" : "first"}`;
    await search.fill("");
    await page.evaluate((wanted) => {
      const input = document.getElementById("search");
      const status = document.getElementById("search-status");
      const results = document.querySelector("ul[data-part=results]");
      window.__typedAt = 0;
      window.__searchShown = new Promise((resolve) => {
        input.addEventListener("input", () => {
          window.__typedAt = performance.now();
        });
        const observer = new MutationObserver(() => {
          if (input.value !== wanted || results.hasAttribute("aria-busy") ||
              !status.textContent.includes(`“${wanted}”`)) return;
          observer.disconnect();
          requestAnimationFrame(() => setTimeout(() =>
            resolve(performance.now() - window.__typedAt), 0));
        });
        observer.observe(status, { childList: true, characterData: true, subtree: true });
        observer.observe(results, { attributes: true, attributeFilter: ["aria-busy"] });
      });
    }, query);
    await search.pressSequentially(query, { delay: 80 });
    searchTimes.push(await page.evaluate(() => window.__searchShown));
  }
  report("search, last keystroke to its results", searchTimes);
  await context.close();
}

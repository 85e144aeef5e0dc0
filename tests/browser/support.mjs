// What the browser journeys and the page benchmark share: the real server on a fresh
// database in a scratch directory, Debian's Chromium driven by Playwright, and a watch on
// every page for console errors, Content-Security-Policy violations, dialogs, failed and
// third-party requests.
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { copyFile, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";

// Chromium reaches nothing but the server under test: its own background connections
// would fail here, and would leave the machine elsewhere.
const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// QUILLMERE_CHROMIUM names the browser; otherwise the first chromium on PATH.
export function findChromium() {
  if (process.env.QUILLMERE_CHROMIUM) return process.env.QUILLMERE_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  return null;
}

export function launchBrowser() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error("no chromium on PATH (set QUILLMERE_CHROMIUM)");
  return chromium.launch({ executablePath, headless: true, args: CHROMIUM_ARGS });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitForVersion(url, child, deadline) {
  while (Date.now() < deadline && child.exitCode === null) {
    try {
      const response = await fetch(`${url}/api/version`);
      if (response.ok) return true;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

// Starts the server binary in a new scratch directory with its own config.ini and a
// database made by init_db.
export async function startServer({ binary, schema, maxStorage = 1_000_000 }) {
  const dir = await mkdtemp(join(tmpdir(), "quillmere-browser-"));
  await copyFile(schema, join(dir, "schema.sql"));
  let log = "";
  for (let attempt = 1; attempt <= 3; attempt += 1) {
    const port = await freePort();
    await writeFile(join(dir, "config.ini"),
      `[config]\nHOST = 127.0.0.1\nPORT = ${port}\nSECRET_KEY = browser-test-secret\n` +
      `MAX_STORAGE = ${maxStorage}\n`);
    if (!existsSync(join(dir, "database.db"))) {
      const init = spawnSync(binary, ["init_db"], { cwd: dir, input: "", encoding: "utf8" });
      if (init.status !== 0) throw new Error(`init_db failed: ${init.stderr}`);
    }
    const child = spawn(binary, [], { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
    child.stderr.on("data", (chunk) => {
      log += chunk;
    });
    const url = `http://127.0.0.1:${port}`;
    if (await waitForVersion(url, child, Date.now() + 10_000)) {
      return {
        url,
        dir,
        log: () => log,
        async stop() {
          if (child.exitCode === null) {
            const exited = new Promise((resolve) => child.once("exit", resolve));
            child.kill("SIGTERM");
            await exited;
          }
          await rm(dir, { recursive: true, force: true });
        },
      };
    }
    if (child.exitCode === null) child.kill("SIGKILL");
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error(`the server did not start:\n${log}`);
}

// Calls the API directly, as a second program would.
export async function apiCall(server, path, body, headers = {}) {
  const response = await fetch(`${server.url}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// The browser's own report of an API refusal (a 4xx reply the page asked for and shows).
const REFUSAL_LOG = /^Failed to load resource: the server responded with a status of 4\d\d\b/;

// A browser context whose pages are watched. `problems` collects everything a journey must
// not meet; `clean()` also reads the violations the page itself recorded.
export async function watchedContext(browser, server, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  context.setDefaultTimeout(15_000);
  const problems = [];
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__cspViolations.push(`${event.violatedDirective} blocked ${event.blockedURI}`);
    });
  });
  const watch = (page) => {
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const url = message.location()?.url ?? "";
      if (REFUSAL_LOG.test(message.text()) && url.startsWith(`${server.url}/api/`)) return;
      problems.push(`console error: ${message.text()} (${url})`);
    });
    page.on("pageerror", (error) => problems.push(`uncaught: ${error.message}`));
    page.on("dialog", (dialog) => {
      problems.push(`a native ${dialog.type()} dialog opened: ${dialog.message()}`);
      dialog.dismiss().catch(() => {});
    });
    page.on("request", (request) => {
      const url = request.url();
      if (!url.startsWith(`${server.url}/`) && !url.startsWith("blob:")) {
        problems.push(`request outside the server: ${url}`);
      }
    });
    page.on("requestfailed", (request) => {
      problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
    });
    page.on("response", (response) => {
      if (response.status() >= 400 && !response.url().startsWith(`${server.url}/api/`)) {
        problems.push(`${response.status()} for ${response.url()}`);
      }
    });
  };
  context.on("page", watch);
  return {
    context,
    problems,
    async newPage() {
      return context.newPage();
    },
    // Everything met so far on every page of the context, CSP violations included.
    async clean() {
      const found = [...problems];
      for (const page of context.pages()) {
        if (page.isClosed()) continue;
        const violations = await page.evaluate(() => window.__cspViolations ?? []);
        found.push(...violations.map((violation) => `CSP violation: ${violation}`));
      }
      return found;
    },
  };
}

const require = createRequire(import.meta.url);
let axeSource = null;

// axe-core's violations of impact serious or critical on the page as it is. The source is
// evaluated through the debugging protocol, which the page's policy does not govern (an
// injected <script> would be refused, rightly).
export async function seriousViolations(page) {
  axeSource ??= await readFile(require.resolve("axe-core/axe.min.js"), "utf8");
  await page.evaluate(`${axeSource}\n;void 0`);
  const results = await page.evaluate(() =>
    window.axe.run(document, { resultTypes: ["violations"] }));
  return results.violations
    .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
    .map((violation) =>
      `${violation.id} (${violation.impact}): ${violation.help} at ` +
      violation.nodes.map((node) => node.target.join(" ")).join(", "));
}

// Whether the page is wider than its viewport.
export function horizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
}

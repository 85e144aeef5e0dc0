// The web client as a person uses it, in Chromium against the real server: a few journeys,
// each watched for console errors, policy violations, native dialogs and stray requests.
//
// Environment: QUILLMERE_BINARY and QUILLMERE_SCHEMA (required), QUILLMERE_CHROMIUM
// (optional), QUILLMERE_SCREENSHOTS (a directory: the views are saved there as PNG).
import assert from "node:assert/strict";
import { readFile, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import { after, before, test } from "node:test";
import {
  apiCall,
  horizontalOverflow,
  launchBrowser,
  seriousViolations,
  startServer,
  watchedContext,
} from "./support.mjs";

const QUOTA = 3000;
let server;
let browser;
let scratch;

before(async () => {
  server = await startServer({
    binary: process.env.QUILLMERE_BINARY,
    schema: process.env.QUILLMERE_SCHEMA,
    maxStorage: QUOTA,
  });
  browser = await launchBrowser();
  scratch = await mkdtemp(join(tmpdir(), "quillmere-journeys-"));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

async function screenshot(page, name) {
  const dir = process.env.QUILLMERE_SCREENSHOTS;
  if (dir) await page.screenshot({ path: join(dir, `screenshot-${name}.png`) });
}

async function expectNoSeriousViolations(page, view) {
  assert.deepEqual(await seriousViolations(page), [], `accessibility of the ${view} view`);
}

async function expectClean(watched) {
  assert.deepEqual(await watched.clean(), []);
}

const heading = (page, name) => page.getByRole("heading", { level: 1, name });
const alertText = (page) => page.getByRole("alert").filter({ hasText: /\S/ });

async function signUpInPage(page, username, password) {
  await page.goto(server.url + "/");
  await page.getByRole("link", { name: "Create an account" }).click();
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByLabel("Password again").fill(password);
  await page.getByRole("button", { name: "Create account" }).click();
  await heading(page, "Notes").waitFor();
}

async function logInInPage(page, username, password) {
  await page.goto(server.url + "/");
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
  await heading(page, "Notes").waitFor();
}

async function createNote(page, title) {
  await page.getByRole("link", { name: "Notes", exact: true }).click();
  await heading(page, "Notes").waitFor();
  await page.getByLabel("New note title").fill(title);
  await page.getByRole("button", { name: "Create" }).click();
  await heading(page, "Edit note").waitFor();
  await page.getByLabel("Title").waitFor();
}

// An account made through the API holding `notes` (imported), for journeys that need many.
async function accountWithNotes(username, password, notes) {
  const signup = await apiCall(server, "/api/signup",
    { username, password, legacyPassword: "nil" }, { "X-Quillmere-Version": "200" });
  const imported = await apiCall(server, "/api/importnotes",
    { secretKey: signup.body.key, notes: JSON.stringify(notes) });
  assert.equal(imported.status, 200);
}

const noteLinks = (page) => page.getByRole("list", { name: "Notes, newest first" }).getByRole("link");

test("refusals of sign-up and login are explained, with the server's text", async () => {
  assert.equal((await apiCall(server, "/api/signup", { username: "taken", password: "pw" })).status,
    200);
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await page.goto(server.url + "/");
  await heading(page, "Log in").waitFor();

  const cases = [
    { action: "signup", username: "bad name!", password: "pw",
      says: ["1 to 20 letters", "Server: Invalid username or password"] },
    { action: "signup", username: "TAKEN", password: "pw",
      says: ["already taken", "Server: Username is taken"] },
    { action: "login", username: "taken", password: "wrong",
      says: ["password is not right", "Server: Incorrect password"] },
    { action: "login", username: "nobody", password: "pw",
      says: ["No account has that username", "Server: User does not exist"] },
  ];
  for (const { action, username, password, says } of cases) {
    await page.goto(server.url + (action === "signup" ? "/#/signup" : "/#/login"));
    await page.getByLabel("Username").fill(username);
    await page.getByLabel("Password", { exact: true }).fill(password);
    if (action === "signup") {
      await page.getByLabel("Password again").fill(password);
      await page.getByRole("button", { name: "Create account" }).click();
    } else {
      await page.getByRole("button", { name: "Log in" }).click();
    }
    for (const text of says) await alertText(page).getByText(text).waitFor();
  }
  await expectClean(watched);
  await watched.context.close();
});

test("sign up, write, reload, export, and import into a second account", async () => {
  const watched = await watchedContext(browser, server, { viewport: { width: 1000, height: 720 } });
  const page = await watched.newPage();
  await page.goto(server.url + "/");
  await heading(page, "Log in").waitFor();
  await expectNoSeriousViolations(page, "login");
  await screenshot(page, "login");
  await signUpInPage(page, "ada", "correct horse");

  // Keyboard alone: from the page's heading to a new note, its content and the save.
  await page.keyboard.press("Tab");
  await page.keyboard.type("Groceries");
  await page.keyboard.press("Enter");
  await heading(page, "Edit note").waitFor();
  assert.equal(await page.getByLabel("Title").inputValue(), "Groceries");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.type("milk, eggs");
  await page.getByText("Unsaved changes").waitFor();
  await page.keyboard.press("Control+s");
  await page.getByText(/^Saved at/).waitFor();

  // Leaving with unsaved changes asks first; staying keeps them.
  await page.getByLabel("Content").press("End");
  await page.keyboard.type(", bread");
  await page.getByRole("link", { name: "All notes" }).click();
  const leave = page.getByRole("dialog", { name: "Leave without saving?" });
  await leave.waitFor();
  await leave.getByRole("button", { name: "Keep editing" }).click();
  assert.equal(await page.getByLabel("Content").inputValue(), "milk, eggs, bread");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText(/^Saved at/).waitFor();
  await expectNoSeriousViolations(page, "editor");
  await screenshot(page, "editor");

  // A reload shows what the server kept.
  await page.reload();
  await heading(page, "Edit note").waitFor();
  await page.getByLabel("Content").waitFor();
  assert.equal(await page.getByLabel("Content").inputValue(), "milk, eggs, bread");
  assert.equal(await page.getByLabel("Title").inputValue(), "Groceries");

  // Newest first, and the filter on titles.
  await createNote(page, "Ideas");
  await createNote(page, "Garden plans");
  await page.getByRole("link", { name: "Notes", exact: true }).click();
  await noteLinks(page).first().waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), ["Garden plans", "Ideas", "Groceries"]);
  await screenshot(page, "notes");
  await page.getByLabel("Filter by title").fill("GR");
  await page.getByText("1 of 3 notes match “GR”.").waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), ["Groceries"]);
  await page.getByLabel("Filter by title").fill("");
  await expectNoSeriousViolations(page, "list");

  // The account: figures, sessions, and the export.
  await page.getByRole("link", { name: "Account" }).click();
  await heading(page, "Account").waitFor();
  await page.getByText("This session").waitFor();
  const figures = page.locator(".figures");
  await figures.getByText("ada", { exact: true }).waitFor();
  assert.equal(await figures.locator("dd").nth(1).textContent(), "3");
  const used = "Groceries".length + "milk, eggs, bread".length + "Ideas".length +
    "Garden plans".length;
  await page.getByText(`${used} of ${QUOTA.toLocaleString("en-US")} characters`).waitFor();
  assert.equal(Number(await page.locator("meter").getAttribute("value") ??
    await page.locator("meter").evaluate((meter) => meter.value)), used);
  await expectNoSeriousViolations(page, "account");
  await screenshot(page, "account");

  const downloading = page.waitForEvent("download");
  await page.getByRole("button", { name: "Download export" }).click();
  const download = await downloading;
  const exportPath = join(scratch, "ada-export.json");
  await download.saveAs(exportPath);
  assert.match(download.suggestedFilename(), /^quillmere-ada-\d{4}-\d\d-\d\d\.json$/);
  const exported = JSON.parse(await readFile(exportPath, "utf8"));
  assert.equal(exported.length, 3);
  assert.equal(exported.find((note) => note.title === "Groceries").content, "milk, eggs, bread");
  await page.getByText("Exported 3 notes.").waitFor();

  // Logging out ends the session on the server, not just in the browser.
  const token = await page.evaluate(() => localStorage.getItem("quillmere.session"));
  await page.getByRole("button", { name: "Log out", exact: true }).click();
  await heading(page, "Log in").waitFor();
  await page.getByText("You are logged out.").waitFor();
  assert.equal((await apiCall(server, "/api/loggedin", { secretKey: token })).status, 401);

  // A second account imports the file and finds the same notes.
  await signUpInPage(page, "bea", "another pass");
  await page.getByRole("link", { name: "Account" }).click();
  await page.getByLabel("File to import").setInputFiles(exportPath);
  await page.getByRole("button", { name: "Import notes" }).click();
  await page.getByText("Imported 3 notes from ada-export.json.").waitFor();
  await page.locator(".figures").getByText("3", { exact: true }).waitFor();

  const badPath = join(scratch, "not-an-export.json");
  await writeFile(badPath, '{"title": "not a list"}');
  await page.getByLabel("File to import").setInputFiles(badPath);
  await page.getByRole("button", { name: "Import notes" }).click();
  await alertText(page).getByText("refused not-an-export.json, so nothing was imported").waitFor();
  await alertText(page).getByText("Server: Invalid JSON").waitFor();

  await page.getByRole("link", { name: "Notes", exact: true }).click();
  await page.getByRole("link", { name: "Groceries" }).click();
  await page.getByLabel("Content").waitFor();
  assert.equal(await page.getByLabel("Content").inputValue(), "milk, eggs, bread");

  // Removing asks first.
  await page.getByRole("button", { name: "Remove note" }).click();
  const remove = page.getByRole("dialog", { name: "Remove this note?" });
  await remove.getByRole("button", { name: "Keep it" }).click();
  await page.getByRole("button", { name: "Remove note" }).click();
  await remove.getByRole("button", { name: "Remove note" }).click();
  await page.getByText("Removed “Groceries”.").waitFor();
  await noteLinks(page).first().waitFor();
  assert.deepEqual((await noteLinks(page).allTextContents()).sort(), ["Garden plans", "Ideas"]);

  // A password change works for the next login.
  await page.getByRole("link", { name: "Account" }).click();
  await page.getByLabel("New password", { exact: true }).fill("brand new");
  await page.getByLabel("New password again").fill("brand new");
  await page.getByRole("button", { name: "Change password" }).click();
  await page.getByText(/^Password changed/).waitFor();
  const relogin = await apiCall(server, "/api/login",
    { username: "bea", password: "brand new", passwordchange: "" },
    { "X-Quillmere-Version": "200" });
  assert.equal(relogin.status, 200);

  // Deleting the account asks for its name first.
  await page.getByRole("button", { name: "Delete account…" }).click();
  const confirmDelete = page.getByRole("dialog", { name: "Delete your account?" });
  const deleteButton = confirmDelete.getByRole("button", { name: "Delete account" });
  assert.equal(await deleteButton.isDisabled(), true);
  await confirmDelete.getByLabel("Type bea to confirm").fill("be");
  assert.equal(await deleteButton.isDisabled(), true);
  await confirmDelete.getByLabel("Type bea to confirm").fill("bea");
  await deleteButton.click();
  await page.getByText("The account bea and all its notes were deleted.").waitFor();
  const gone = await apiCall(server, "/api/login",
    { username: "bea", password: "brand new", passwordchange: "" },
    { "X-Quillmere-Version": "200" });
  assert.deepEqual(gone.body, { error: "User does not exist" });

  await expectClean(watched);
  await watched.context.close();
});

test("a session ended from another browser returns the first to the login", async () => {
  const first = await watchedContext(browser, server);
  const second = await watchedContext(browser, server);
  const firstPage = await first.newPage();
  const secondPage = await second.newPage();
  await signUpInPage(firstPage, "cy", "pass word");
  await logInInPage(secondPage, "cy", "pass word");

  await secondPage.getByRole("link", { name: "Account" }).click();
  const sessions = secondPage.locator(".sessions li");
  await sessions.nth(1).waitFor();
  assert.equal(await sessions.count(), 2);
  assert.equal(await sessions.filter({ hasText: "This session" }).count(), 1);
  await sessions.filter({ hasNotText: "This session" }).getByRole("button").click();
  await secondPage.getByText(/^Ended the session of/).waitFor();
  assert.equal(await sessions.count(), 1);

  // The first browser's next request finds its session gone.
  await firstPage.getByLabel("New note title").fill("after the end");
  await firstPage.getByRole("button", { name: "Create" }).click();
  await heading(firstPage, "Log in").waitFor();
  await firstPage.getByText(/^Your session has ended/).waitFor();
  assert.equal(await firstPage.evaluate(() => localStorage.getItem("quillmere.session")), null);

  await expectClean(first);
  await expectClean(second);
  await first.context.close();
  await second.context.close();
});

test("a failure of the server keeps the session and the unsaved text", async () => {
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await signUpInPage(page, "ivo", "pass word");
  await createNote(page, "Draft");
  await page.getByLabel("Content").fill("words not saved yet");

  // The database fails the session lookup: a server problem, not an ended session.
  const database = join(server.dir, "database.db");
  const sql = (statement) => {
    const run = spawnSync("sqlite3", ["-cmd", ".timeout 5000", database, statement], {
      encoding: "utf8",
    });
    assert.equal(run.status, 0, run.stderr);
  };
  sql("ALTER TABLE sessions RENAME TO sessions_away");
  await page.getByRole("button", { name: "Save" }).click();
  await alertText(page).filter({ hasText: /^The server has a problem/ }).waitFor();
  await alertText(page).filter({ hasText: "UNKNOWN-API-EDITNOTE-GETSESSION" }).waitFor();
  assert.equal(await page.getByLabel("Content").inputValue(), "words not saved yet");
  assert.notEqual(await page.evaluate(() => localStorage.getItem("quillmere.session")), null);
  await page.getByText("Unsaved changes").waitFor();

  sql("ALTER TABLE sessions_away RENAME TO sessions");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText(/^Saved at/).waitFor();
  await heading(page, "Edit note").waitFor();

  // The browser's report of the one 500 is this journey's doing; nothing else may be there.
  const reported = watched.problems.findIndex((problem) => /status of 500\b/.test(problem));
  assert.notEqual(reported, -1, "the 500 was not reported");
  watched.problems.splice(reported, 1);
  await expectClean(watched);
  await watched.context.close();
});

test("the quota refusal is shown", async () => {
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await signUpInPage(page, "dee", "pass word");
  await createNote(page, "Long one");
  // Edits are not held to the quota; the next creation is.
  await page.getByLabel("Content").fill("x".repeat(QUOTA));
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText(/^Saved at/).waitFor();
  await page.getByRole("link", { name: "Notes", exact: true }).click();
  await page.getByLabel("New note title").fill("One more");
  await page.getByRole("button", { name: "Create" }).click();
  await alertText(page).getByText("Your storage is full").waitFor();
  await alertText(page).getByText("Server: Storage limit reached").waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), ["Long one"]);
  await expectClean(watched);
  await watched.context.close();
});

test("notes and devices are shown as text, never as markup", async () => {
  const markup = "<img src=x onerror=alert(1)>";
  const watched = await watchedContext(browser, server, { userAgent: "<b>agent</b><img src=y>" });
  const page = await watched.newPage();
  await signUpInPage(page, "eve", "pass word");
  await createNote(page, markup);
  await page.getByLabel("Content").fill("<script>alert(2)</script>");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText(/^Saved at/).waitFor();
  await page.getByRole("link", { name: "Notes", exact: true }).click();
  await noteLinks(page).first().waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), [markup]);
  await page.getByRole("link", { name: "Account" }).click();
  await page.locator(".sessions .agent").getByText("<b>agent</b><img src=y>").waitFor();
  assert.equal(await page.locator("main img, main script, main b").count(), 0);
  await expectClean(watched);
  await watched.context.close();
});

test("a long list comes a page at a time, and the filter searches every title", async () => {
  const notes = Array.from({ length: 300 }, (_, i) =>
    ({ created: "1700000000", edited: "1700000000", title: `entry ${i}`, content: "" }));
  notes[0].title = "the oldest one";
  await accountWithNotes("gus", "pass word", notes);

  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "gus", "pass word");
  await page.getByText("300 notes, newest first. Showing the first 250.").waitFor();
  assert.equal(await noteLinks(page).count(), 250);
  assert.equal(await noteLinks(page).first().textContent(), "entry 299");
  await page.getByRole("button", { name: "Show 50 more" }).click();
  assert.equal(await noteLinks(page).count(), 300);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "entry 49");
  assert.equal(await noteLinks(page).last().textContent(), "the oldest one");
  assert.equal(await page.getByRole("button", { name: /more$/ }).isVisible(), false);

  await page.getByLabel("Filter by title").fill("OLDEST");
  await page.getByText("1 of 300 notes match “OLDEST”.").waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), ["the oldest one"]);
  await page.getByLabel("Filter by title").fill("entry 1");
  await page.getByText("111 of 300 notes match “entry 1”.").waitFor();
  assert.equal(await noteLinks(page).count(), 111);
  await expectClean(watched);
  await watched.context.close();
});

test("the search finds titles and contents as the person types, and opens a result", async () => {
  const notes = Array.from({ length: 25 }, (_, i) =>
    ({ created: "1700000000", edited: "1700000000", title: `trip ${i}`,
       content: `Day ${i}: the invoice <b>${4400 + i}</b> is paid.` }));
  notes.push({ created: "1700000000", edited: "1700000000", title: "Invoice 4471",
               content: "Pay by Friday 😀, the INVOICE is due." });
  await accountWithNotes("hana", "pass word", notes);

  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "hana", "pass word");
  await noteLinks(page).first().waitFor();
  const results = page.getByRole("list", { name: "Search results, newest first" });
  const status = page.locator("#search-status");

  // "/" focuses the search; typing searches after a pause.
  await page.keyboard.press("/");
  assert.equal(await page.evaluate(() => document.activeElement.id), "search");
  await page.keyboard.type("invoice");
  await status.getByText("20 notes match “invoice”, newest first.").waitFor();
  const first = results.getByRole("link").first();
  assert.equal(await first.locator("strong").textContent(), "Invoice 4471");
  // The snippet is text, its matches marked by elements of the page's own.
  assert.equal(await first.locator(".snippet").textContent(), "Pay by Friday 😀, the INVOICE is due.");
  assert.deepEqual(await first.locator("mark").allTextContents(), ["INVOICE"]);
  assert.equal(await results.locator("b, img, script").count(), 0);
  assert.deepEqual(await results.getByRole("link").nth(1).locator("mark").allTextContents(),
                   ["invoice"]);
  await expectNoSeriousViolations(page, "search");

  await page.getByRole("button", { name: "More results" }).click();
  await status.getByText("26 notes match “invoice”, newest first.").waitFor();
  assert.equal(await results.getByRole("link").count(), 26);
  assert.equal(await page.getByRole("button", { name: "More results" }).isVisible(), false);

  // Nothing matched, plainly; the title filter still filters the list.
  await page.getByLabel("Search notes").fill("nowhere at all");
  await status.getByText("No notes match “nowhere at all”.").waitFor();
  assert.equal(await results.isVisible(), false);
  await page.getByLabel("Filter by title").fill("trip 2");
  await page.getByText("6 of 26 notes match “trip 2”.").waitFor();

  // Enter opens the first result; a click opens another.
  await page.getByLabel("Search notes").fill("4471");
  await status.getByText("1 note matches “4471”, newest first.").waitFor();
  await page.getByLabel("Search notes").press("Enter");
  await heading(page, "Edit note").waitFor();
  assert.equal(await page.getByLabel("Title").inputValue(), "Invoice 4471");
  await page.getByRole("link", { name: "All notes" }).click();
  await heading(page, "Notes").waitFor();
  await page.getByLabel("Search notes").fill("4424");
  await status.getByText("1 note matches “4424”, newest first.").waitFor();
  await results.getByRole("link").first().click();
  await heading(page, "Edit note").waitFor();
  assert.equal(await page.getByLabel("Title").inputValue(), "trip 24");
  await expectClean(watched);
  await watched.context.close();
});

test("at 360 px nothing scrolls sideways, and the dark views pass the accessibility check",
  async () => {
    const watched = await watchedContext(browser, server, {
      viewport: { width: 360, height: 740 },
      colorScheme: "dark",
      userAgent: "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) " +
        "Chrome/156.0.0.0 Mobile Safari/537.36 with-a-very-long-unbroken-token-" + "z".repeat(80),
    });
    const page = await watched.newPage();
    const views = [];
    const check = async (view) => {
      views.push(view);
      assert.equal(await horizontalOverflow(page), 0, `sideways scroll in the ${view} view`);
    };
    await page.goto(server.url + "/");
    await heading(page, "Log in").waitFor();
    await check("login");
    await expectNoSeriousViolations(page, "dark login");
    await page.getByRole("link", { name: "Create an account" }).click();
    await heading(page, "Create an account").waitFor();
    await check("signup");
    await signUpInPage(page, "fay", "pass word");
    await createNote(page, "A title without any break ".repeat(3) + "w".repeat(120));
    await page.getByLabel("Content").fill("word ".repeat(400));
    await check("editor");
    await expectNoSeriousViolations(page, "dark editor");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText(/^Saved at/).waitFor();
    await page.getByRole("button", { name: "Remove note" }).click();
    await page.getByRole("dialog", { name: "Remove this note?" }).waitFor();
    await check("remove dialog");
    await page.getByRole("button", { name: "Keep it" }).click();
    await page.getByRole("link", { name: "Notes", exact: true }).click();
    await noteLinks(page).first().waitFor();
    await check("list");
    await expectNoSeriousViolations(page, "dark list");
    await screenshot(page, "phone-dark");
    await page.getByRole("link", { name: "Account" }).click();
    await page.getByText("This session").waitFor();
    await check("account");
    await expectNoSeriousViolations(page, "dark account");
    assert.equal(views.length, 6);
    await expectClean(watched);
    await watched.context.close();
  });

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

const heading = (page, name) => page.getByRole("heading", { level: 1, name, exact: true });
const alertText = (page) => page.getByRole("alert").filter({ hasText: /\S/ });
const noteLinks = (page) => page.getByRole("list", { name: "Notes, newest first" }).getByRole("link");

// The page swaps views a moment after the action that asks for one (a link, a submit, a
// reload, a navigation), so every such action is followed by a wait for the state that
// shows the new view is there, before the next action can land in the view being left.

// The view's heading, and then what the view loads: the notes list its count, the editor
// its form (shown once the note is read), the account its figures and sessions.
async function viewShown(page, name) {
  await heading(page, name).waitFor();
  if (name === "Notes") {
    // The list's own count, not the search's line ("… match …, newest first.").
    const counted = /^[\d,]+ notes?, newest first\.|^No notes yet/;
    await page.getByRole("status").filter({ hasText: counted }).waitFor();
  } else if (name === "Edit note") {
    await page.getByLabel("Content").waitFor();
  } else if (name === "Account") {
    await page.locator(".figures dd").first().filter({ hasText: /\S/ }).waitFor();
    await page.getByText("This session").waitFor();
  }
}

async function goTo(page, path, name) {
  await page.goto(server.url + path);
  await viewShown(page, name);
}

// Follows a link or presses a button that leads to the view `name`; with `key`, presses
// that key in `target` instead of clicking it.
async function follow(page, target, name, key = null) {
  await (key === null ? target.click() : target.press(key));
  await viewShown(page, name);
}

const navLink = (page, name) => page.getByRole("navigation", { name: "Main" })
  .getByRole("link", { name, exact: true });

async function signUpInPage(page, username, password) {
  await goTo(page, "/", "Log in");
  await follow(page, page.getByRole("link", { name: "Create an account" }), "Create an account");
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByLabel("Password again").fill(password);
  await follow(page, page.getByRole("button", { name: "Create account" }), "Notes");
}

async function logInInPage(page, username, password) {
  await goTo(page, "/", "Log in");
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await follow(page, page.getByRole("button", { name: "Log in" }), "Notes");
}

async function createNote(page, title) {
  await follow(page, navLink(page, "Notes"), "Notes");
  await page.getByLabel("New note title").fill(title);
  await follow(page, page.getByRole("button", { name: "Create" }), "Edit note");
  assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), title);
}

// A dialog's answer closes it; the page behind it takes clicks again once it is gone.
async function answer(dialog, button) {
  await dialog.getByRole("button", { name: button, exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
}

// An account made through the API holding `notes` (imported), for journeys that need many.
async function accountWithNotes(username, password, notes) {
  const signup = await apiCall(server, "/api/signup",
    { username, password, legacyPassword: "nil" }, { "X-Quillmere-Version": "200" });
  const imported = await apiCall(server, "/api/importnotes",
    { secretKey: signup.body.key, notes: JSON.stringify(notes) });
  assert.equal(imported.status, 200);
}

test("refusals of sign-up and login are explained, with the server's text", async () => {
  assert.equal((await apiCall(server, "/api/signup", { username: "taken", password: "pw" })).status,
    200);
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await goTo(page, "/", "Log in");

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
    await goTo(page, action === "signup" ? "/#/signup" : "/#/login",
      action === "signup" ? "Create an account" : "Log in");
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

  // A form the browser's own checks stop is not sent, and its error area, which screen
  // readers announce, names the field and says why.
  const apiRequests = [];
  page.on("request", (request) => {
    if (request.url().startsWith(`${server.url}/api/`)) apiRequests.push(request.url());
  });
  const unsent = [
    { path: "/#/signup", view: "Create an account", button: "Create account",
      fill: { Password: "pw", "Password again": "pw" }, field: "Username" },
    { path: "/#/login", view: "Log in", fill: { Username: "taken" }, button: "Log in",
      field: "Password" },
  ];
  for (const { path, view, fill, button, field } of unsent) {
    await goTo(page, path, view);
    for (const [label, value] of Object.entries(fill)) {
      await page.getByLabel(label, { exact: true }).fill(value);
    }
    await page.getByRole("button", { name: button }).click();
    const said = alertText(page).getByText(new RegExp(`^Not sent\\. ${field}: \\S`));
    await said.waitFor();
    assert.equal((await said.textContent()).match(/: /g).length, 1, `only ${field} is named`);
    await expectNoSeriousViolations(page, `${view} with a field left empty`);
  }
  assert.deepEqual(apiRequests, []);
  await expectClean(watched);
  await watched.context.close();
});

test("sign up, write, reload, export, and import into a second account", async () => {
  const watched = await watchedContext(browser, server, { viewport: { width: 1000, height: 720 } });
  const page = await watched.newPage();
  await goTo(page, "/", "Log in");
  await expectNoSeriousViolations(page, "login");
  await screenshot(page, "login");
  await signUpInPage(page, "ada", "correct horse");

  // Keyboard alone: from the page's heading to a new note, its content and the save.
  await page.keyboard.press("Tab");
  await page.keyboard.type("Groceries");
  await page.keyboard.press("Enter");
  await viewShown(page, "Edit note");
  assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "Groceries");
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
  await answer(leave, "Keep editing");
  assert.equal(await heading(page, "Edit note").isVisible(), true);
  assert.equal(await page.getByLabel("Content").inputValue(), "milk, eggs, bread");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText(/^Saved at/).waitFor();
  await expectNoSeriousViolations(page, "editor");
  await screenshot(page, "editor");

  // A reload shows what the server kept.
  await page.reload();
  await viewShown(page, "Edit note");
  assert.equal(await page.getByLabel("Content").inputValue(), "milk, eggs, bread");
  assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "Groceries");

  // Newest first, and the filter on titles.
  await createNote(page, "Ideas");
  await createNote(page, "Garden plans");
  await follow(page, navLink(page, "Notes"), "Notes");
  assert.deepEqual(await noteLinks(page).allTextContents(), ["Garden plans", "Ideas", "Groceries"]);
  await screenshot(page, "notes");
  await page.getByLabel("Filter by title").fill("GR");
  await page.getByText("1 of 3 notes match “GR”.").waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), ["Groceries"]);
  await page.getByLabel("Filter by title").fill("");
  await page.getByText("3 notes, newest first.").waitFor();
  await expectNoSeriousViolations(page, "list");

  // The account: figures, sessions, and the export.
  await follow(page, navLink(page, "Account"), "Account");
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
  await follow(page, page.getByRole("button", { name: "Log out", exact: true }), "Log in");
  await page.getByText("You are logged out.").waitFor();
  assert.equal((await apiCall(server, "/api/loggedin", { secretKey: token })).status, 401);

  // A second account imports the file and finds the same notes.
  await signUpInPage(page, "bea", "another pass");
  await follow(page, navLink(page, "Account"), "Account");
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

  await follow(page, navLink(page, "Notes"), "Notes");
  await follow(page, noteLinks(page).getByText("Groceries", { exact: true }), "Edit note");
  assert.equal(await page.getByLabel("Content").inputValue(), "milk, eggs, bread");

  // Removing asks first.
  const removeNote = page.getByRole("main").getByRole("button", { name: "Remove note" });
  const remove = page.getByRole("dialog", { name: "Remove this note?" });
  await removeNote.click();
  await answer(remove, "Keep it");
  assert.equal(await heading(page, "Edit note").isVisible(), true);
  await removeNote.click();
  await remove.getByRole("button", { name: "Remove note" }).click();
  await viewShown(page, "Notes");
  await page.getByText("Removed “Groceries”.").waitFor();
  assert.deepEqual((await noteLinks(page).allTextContents()).sort(), ["Garden plans", "Ideas"]);

  // A password change works for the next login; empty, it is not sent, and the page says why.
  await follow(page, navLink(page, "Account"), "Account");
  await page.getByRole("button", { name: "Change password" }).click();
  await alertText(page).getByText(/^Not sent\. New password: \S.* New password again: \S/)
    .waitFor();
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
  await confirmDelete.waitFor();
  const deleteButton = confirmDelete.getByRole("button", { name: "Delete account" });
  assert.equal(await deleteButton.isDisabled(), true);
  await confirmDelete.getByLabel("Type bea to confirm").fill("be");
  assert.equal(await deleteButton.isDisabled(), true);
  await confirmDelete.getByLabel("Type bea to confirm").fill("bea");
  await follow(page, deleteButton, "Log in");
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

  await follow(secondPage, navLink(secondPage, "Account"), "Account");
  const sessions = secondPage.locator(".sessions li");
  assert.equal(await sessions.count(), 2);
  assert.equal(await sessions.filter({ hasText: "This session" }).count(), 1);
  await sessions.filter({ hasNotText: "This session" }).getByRole("button").click();
  await secondPage.getByText(/^Ended the session of/).waitFor();
  assert.equal(await sessions.count(), 1);

  // The first browser's next request finds its session gone.
  await firstPage.getByLabel("New note title").fill("after the end");
  await follow(firstPage, firstPage.getByRole("button", { name: "Create" }), "Log in");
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
  await follow(page, navLink(page, "Notes"), "Notes");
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
  await follow(page, navLink(page, "Notes"), "Notes");
  assert.deepEqual(await noteLinks(page).allTextContents(), [markup]);
  await follow(page, navLink(page, "Account"), "Account");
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
  await follow(page, page.getByLabel("Search notes"), "Edit note", "Enter");
  assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "Invoice 4471");
  await follow(page, page.getByRole("link", { name: "All notes" }), "Notes");
  await page.getByLabel("Search notes").fill("4424");
  await status.getByText("1 note matches “4424”, newest first.").waitFor();
  await follow(page, results.getByRole("link").first(), "Edit note");
  assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "trip 24");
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
    await goTo(page, "/", "Log in");
    await check("login");
    await expectNoSeriousViolations(page, "dark login");
    await follow(page, page.getByRole("link", { name: "Create an account" }), "Create an account");
    await check("signup");
    await signUpInPage(page, "fay", "pass word");
    await createNote(page, "A title without any break ".repeat(3) + "w".repeat(120));
    await page.getByLabel("Content").fill("word ".repeat(400));
    await check("editor");
    await expectNoSeriousViolations(page, "dark editor");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText(/^Saved at/).waitFor();
    await page.getByRole("button", { name: "Remove note" }).click();
    const remove = page.getByRole("dialog", { name: "Remove this note?" });
    await remove.waitFor();
    await check("remove dialog");
    await answer(remove, "Keep it");
    await follow(page, navLink(page, "Notes"), "Notes");
    await check("list");
    await expectNoSeriousViolations(page, "dark list");
    await screenshot(page, "phone-dark");
    await follow(page, navLink(page, "Account"), "Account");
    await check("account");
    await expectNoSeriousViolations(page, "dark account");
    assert.equal(views.length, 6);
    await expectClean(watched);
    await watched.context.close();
  });

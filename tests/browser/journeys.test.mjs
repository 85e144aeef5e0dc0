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

// The editor of the note the address names, with its title and content in place.
async function editorReady(page) {
  await heading(page, "Edit note").waitFor();
  await page.waitForFunction(() => {
    const form = document.querySelector("form[data-note-id]");
    return form !== null && !form.hidden && location.hash === `#/note/${form.dataset.noteId}`;
  });
}
const alertText = (page) => page.getByRole("alert").filter({ hasText: /\S/ });
const noteLinks = (page) => page.getByRole("list", { name: /^Notes, / }).getByRole("link");

// The page swaps views a moment after the action that asks for one (a link, a submit, a
// reload, a navigation), so every such action is followed by a wait for the state that
// shows the new view is there, before the next action can land in the view being left.

// The view's heading, and then what the view loads: the notes list its count, the editor
// its form (shown once the note is read), the account its figures and sessions.
async function viewShown(page, name) {
  await heading(page, name).waitFor();
  if (name === "Notes") {
    // The list's own count, not the search's line ("… match …, newest first.").
    // (A list kept as it was left may still be filtered.)
    const counted =
      /^[\d,]+ notes?, (last edited first|newest first|by title)\.|^(At least )?[\d,]+ of [\d,]+ notes? match|^No notes yet/;
    await page.getByRole("status").filter({ hasText: counted }).waitFor();
  } else if (name === "Edit note") {
    await editorReady(page);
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
  // Saved by hand here (the note would save itself once typing stops), from the heading on.
  await page.getByLabel("Save automatically").uncheck();
  await heading(page, "Edit note").focus();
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
  await page.getByText("3 notes, last edited first.").waitFor();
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
  // Another session's end is asked first.
  const other = sessions.filter({ hasNotText: "This session" });
  await other.getByRole("button").click();
  const ask = secondPage.getByRole("dialog", { name: "End this session?" });
  await ask.getByText(/is logged out there/).waitFor();
  await ask.getByRole("button", { name: "Keep it" }).click();
  await ask.waitFor({ state: "hidden" });
  assert.equal(await sessions.count(), 2);
  await other.getByRole("button").click();
  await ask.getByRole("button", { name: "End session" }).click();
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
  // Saved by hand only, so that the one save below is the one that meets the failure.
  await page.getByLabel("Save automatically").uncheck();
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
  // The save reads the note again first (to find changes saved elsewhere): that read fails.
  await alertText(page).filter({ hasText: "UNKNOWN-API-READNOTE-GETSESSION" }).waitFor();
  assert.equal(await page.getByLabel("Content").inputValue(), "words not saved yet");
  assert.notEqual(await page.evaluate(() => localStorage.getItem("quillmere.session")), null);
  await page.getByText("Not saved", { exact: true }).waitFor();

  sql("ALTER TABLE sessions_away RENAME TO sessions");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText(/^Saved at/).waitFor();
  await editorReady(page);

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
  await page.getByText("300 notes, last edited first. Showing the first 250.").waitFor();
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

  // "/" focuses the search; it searches as the person types.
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

// Accounts made through the API, so that a journey starts at the page it is about.
async function signUpByApi(username, password = "pass word") {
  const reply = await apiCall(server, "/api/signup", { username, password, legacyPassword: "nil" },
    { "X-Quillmere-Version": "200" });
  assert.equal(reply.status, 200);
  return reply.body.key;
}

async function noteIdByTitle(key, title) {
  const listed = await apiCall(server, "/api/listnotes", { secretKey: key });
  return listed.body.find((note) => note.title === title).id;
}

async function serverContent(key, noteId) {
  return (await apiCall(server, "/api/readnote", { secretKey: key, noteId })).body.content;
}

// Ends every session of the account but the one of `key`, as another device would.
async function endOtherSessions(key) {
  const sessions = await apiCall(server, "/api/sessions/list", { secretKey: key });
  for (const session of sessions.body.filter((entry) => !entry.thisSession)) {
    await apiCall(server, "/api/sessions/remove", { secretKey: key, sessionId: session.id });
  }
}

async function logInOnLoginView(page, username, password = "pass word") {
  await heading(page, "Log in").waitFor();
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
}

test("typed text outlives the end of the session and is offered back at the next login",
  async () => {
    const key = await signUpByApi("hal");
    await apiCall(server, "/api/newnote", { secretKey: key, noteName: "Plan" });
    const noteId = await noteIdByTitle(key, "Plan");
    const watched = await watchedContext(browser, server);
    const page = await watched.newPage();
    await logInInPage(page, "hal", "pass word");

    // The session ends while the page does not know it; its next save finds out (the one it
    // makes by itself once typing stops).
    for (const choice of ["Restore", "Discard"]) {
      await page.getByRole("link", { name: "Plan" }).click();
      await editorReady(page);
      await page.getByLabel("Content").waitFor();
      await endOtherSessions(key);
      await page.getByLabel("Content").fill(`typed before the end (${choice})`);
      await page.getByText(/^Your session has ended/).waitFor();

      await logInOnLoginView(page, "hal");
      await editorReady(page);
      assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "Plan");
      const offer = page.getByRole("region", { name: "Unsaved changes" });
      await offer.getByText(/^You have unsaved changes to this note from /).waitFor();
      await offer.getByRole("button", { name: choice }).click();
      await offer.waitFor({ state: "hidden" });
      if (choice === "Restore") {
        assert.equal(await page.getByLabel("Content").inputValue(), "typed before the end (Restore)");
        await page.getByRole("button", { name: "Save" }).click();
        await page.getByText(/^Saved at/).waitFor();
      } else {
        assert.equal(await page.getByLabel("Content").inputValue(),
          "typed before the end (Restore)");
      }
      assert.equal(await serverContent(key, noteId), "typed before the end (Restore)");
      // Decided once, the draft is not offered again.
      await page.reload();
      await editorReady(page);
      await page.getByLabel("Content").waitFor();
      assert.equal(await offer.isVisible(), false);
      await page.getByRole("link", { name: "All notes" }).click();
      await heading(page, "Notes").waitFor();
      await noteLinks(page).first().waitFor();
    }
    // Drafts belong to their account: another one logging in here is shown none of it.
    await page.getByRole("link", { name: "Plan" }).click();
    await editorReady(page);
    await page.getByLabel("Content").waitFor();
    await endOtherSessions(key);
    await page.getByLabel("Content").fill("hal's unsaved words");
    await page.getByText(/^Your session has ended/).waitFor();
    await signUpByApi("ida");
    await logInOnLoginView(page, "ida");
    await alertText(page).getByText("belongs to another account").waitFor();
    assert.equal(await page.getByText(/unsaved changes to this note/).count(), 0);
    assert.ok(!(await page.locator("body").innerText()).includes("hal's unsaved words"));
    await expectClean(watched);
    await watched.context.close();
  });

test("a note saved in another tab is never overwritten without a word", async () => {
  const key = await signUpByApi("jon");
  const watched = await watchedContext(browser, server);
  const first = await watched.newPage();
  const second = await watched.newPage();
  await logInInPage(first, "jon", "pass word");
  const cases = [
    { choice: "Keep mine", server: "second tab", field: "second tab", copy: null },
    { choice: "Take theirs", server: "first tab", field: "first tab", copy: null },
    { choice: "Copy mine to a new note", server: "first tab", field: "second tab",
      copy: "second tab" },
  ];
  for (const [index, expected] of cases.entries()) {
    const title = `Shared ${index}`;
    await apiCall(server, "/api/newnote", { secretKey: key, noteName: title });
    const noteId = await noteIdByTitle(key, title);
    for (const page of [first, second]) {
      await page.goto(`${server.url}/#/note/${noteId}`);
      await editorReady(page);
      await page.getByLabel("Content").waitFor();
    }
    await first.getByLabel("Content").fill("first tab");
    await first.getByRole("button", { name: "Save" }).click();
    await first.getByText(/^Saved at/).waitFor();

    await second.getByLabel("Content").fill("second tab");
    await second.getByRole("button", { name: "Save" }).click();
    const conflict = second.getByRole("dialog", { name: "This note was changed elsewhere" });
    await conflict.waitFor();
    await conflict.getByRole("button", { name: expected.choice }).click();
    await conflict.waitFor({ state: "hidden" });
    if (expected.copy) {
      await second.getByText(/^Your version was copied to this new note/).waitFor();
      await editorReady(second);
    } else if (expected.choice === "Keep mine") {
      await second.getByText(/^Saved at/).waitFor();
    } else {
      await second.getByText(/^Showing the version saved elsewhere/).waitFor();
    }
    assert.equal(await second.getByLabel("Content").inputValue(), expected.field);
    assert.equal(await serverContent(key, noteId), expected.server);
    if (expected.copy) {
      assert.equal(await second.getByLabel("Title", { exact: true }).inputValue(), title);
      const copyId = Number(/#\/note\/(\d+)$/.exec(second.url())[1]);
      assert.notEqual(copyId, noteId);
      assert.equal(await serverContent(key, copyId), expected.copy);
    }
  }
  await expectClean(watched);
  await watched.context.close();
});

test("an address asked for while logged out is where the login leads", async () => {
  const key = await signUpByApi("kim");
  await apiCall(server, "/api/newnote", { secretKey: key, noteName: "Linked" });
  const noteId = await noteIdByTitle(key, "Linked");
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  for (const { address, view } of [
    { address: `#/note/${noteId}`, view: "Edit note" },
    { address: "#/account", view: "Account" },
  ]) {
    await page.goto(`${server.url}/${address}`);
    await logInOnLoginView(page, "kim");
    await heading(page, view).waitFor();
    assert.equal(new URL(page.url()).hash, address);
    if (view === "Edit note") {
      await page.getByLabel("Title", { exact: true }).waitFor();
      assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "Linked");
    }
    await page.getByRole("button", { name: "Log out", exact: true }).click();
    await heading(page, "Log in").waitFor();
  }
  await expectClean(watched);
  await watched.context.close();
});

test("saving keeps the keyboard focus where it was", async () => {
  await signUpByApi("lee");
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "lee", "pass word");
  await createNote(page, "Focus");
  await page.getByLabel("Content").fill("some words");
  await page.getByRole("button", { name: "Save" }).focus();
  await page.keyboard.press("Enter");
  await page.getByText(/^Saved at/).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Save");
  // The next key goes on from the button, not from the start of the page.
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.closest("form") !== null), true);
  await expectClean(watched);
  await watched.context.close();
});

test("every Back from unsaved changes asks, also after a cancelled leave", async () => {
  await signUpByApi("max");
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "max", "pass word");
  await createNote(page, "Backed");
  await page.getByLabel("Save automatically").uncheck();
  await page.getByLabel("Content").fill("not saved");
  const leave = page.getByRole("dialog", { name: "Leave without saving?" });
  await page.getByRole("link", { name: "All notes" }).click();
  await leave.waitFor();
  await leave.getByRole("button", { name: "Keep editing" }).click();
  await leave.waitFor({ state: "hidden" });
  for (let round = 0; round < 2; round += 1) {
    await page.evaluate(() => history.back());
    await leave.waitFor();
    await leave.getByRole("button", { name: "Keep editing" }).click();
    await leave.waitFor({ state: "hidden" });
    await editorReady(page);
    assert.equal(await page.getByLabel("Content").inputValue(), "not saved");
  }
  await page.evaluate(() => history.back());
  await leave.getByRole("button", { name: "Leave without saving" }).click();
  await heading(page, "Notes").waitFor();
  await expectClean(watched);
  await watched.context.close();
});

test("a title of only spaces reads as an untitled note everywhere", async () => {
  await signUpByApi("ned");
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "ned", "pass word");
  await createNote(page, "   ");
  assert.equal(await page.title(), "Untitled note – Quillmere");
  await page.getByRole("link", { name: "All notes" }).click();
  await heading(page, "Notes").waitFor();
  await noteLinks(page).first().waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), ["Untitled note"]);
  await noteLinks(page).first().click();
  await editorReady(page);
  await page.getByLabel("Title", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Remove note" }).click();
  const remove = page.getByRole("dialog", { name: "Remove this note?" });
  await remove.getByText("“Untitled note” will be removed").waitFor();
  await remove.getByRole("button", { name: "Remove note" }).click();
  await page.getByText("Removed “Untitled note”.").waitFor();
  await expectClean(watched);
  await watched.context.close();
});

test("coming back to the list finds its filter, scroll and pages as they were", async () => {
  const key = await signUpByApi("oda");
  const notes = Array.from({ length: 300 }, (_, i) =>
    ({ created: "1700000000", edited: "1700000000", title: `entry ${i}`, content: "" }));
  assert.equal((await apiCall(server, "/api/importnotes",
    { secretKey: key, notes: JSON.stringify(notes) })).status, 200);
  // One pane at a time: the list gives way to the note and comes back.
  const watched = await watchedContext(browser, server, { viewport: { width: 700, height: 600 } });
  const page = await watched.newPage();
  await logInInPage(page, "oda", "pass word");
  await page.getByRole("button", { name: "Show 50 more" }).click();
  await page.getByRole("link", { name: "entry 1", exact: true }).scrollIntoViewIfNeeded();
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 1000);
  await page.getByRole("link", { name: "entry 1", exact: true }).click();
  await editorReady(page);
  await page.getByLabel("Title", { exact: true }).waitFor();
  await page.getByRole("link", { name: "All notes" }).click();
  await heading(page, "Notes").waitFor();
  await noteLinks(page).nth(299).waitFor();
  assert.equal(await noteLinks(page).count(), 300);
  assert.ok(Math.abs(await page.evaluate(() => window.scrollY) - scrolled) < 2);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "entry 1");

  await page.getByLabel("Filter by title").fill("entry 2");
  await page.getByText("111 of 300 notes match “entry 2”.").waitFor();
  await page.getByRole("link", { name: "entry 25", exact: true }).click();
  await editorReady(page);
  await page.getByLabel("Title", { exact: true }).waitFor();
  await page.evaluate(() => history.back());
  await heading(page, "Notes").waitFor();
  await page.getByText("111 of 300 notes match “entry 2”.").waitFor();
  assert.equal(await page.getByLabel("Filter by title").inputValue(), "entry 2");
  assert.equal(await noteLinks(page).count(), 111);
  await expectClean(watched);
  await watched.context.close();
});

test("a large account is listed a window at a time, its order and filter asked of the server",
  async () => {
    // More notes than the page reads whole: times rise with the id, so the newest is last.
    const notes = Array.from({ length: 2600 }, (_, i) =>
      ({ created: String(1700000000 + i), edited: String(1700000000 + i), title: `entry ${i}`,
         content: "" }));
    notes[2000].content = "Somewhere in here is a needle, and nothing else.";
    const key = await signUpByApi("ulla");
    assert.equal((await apiCall(server, "/api/importnotes",
      { secretKey: key, notes: JSON.stringify(notes) })).status, 200);
    const watched = await watchedContext(browser, server, { viewport: { width: 1280, height: 800 } });
    const page = await watched.newPage();
    const asked = { summaries: 0, listnotes: 0, searchnotes: 0 };
    page.on("request", (request) => {
      const route = new URL(request.url()).pathname.split("/").pop();
      if (Object.hasOwn(asked, route)) asked[route] += 1;
    });
    await logInInPage(page, "ulla", "pass word");
    const counted = (text) => page.locator("#notes-count").getByText(text, { exact: true });
    await counted("2,600 notes, last edited first. Showing the first 250.").waitFor();
    assert.equal(await noteLinks(page).count(), 250);
    assert.equal(await noteLinks(page).first().textContent(), "entry 2599");
    assert.equal(asked.summaries, 1, "one page of the server's for the first rows");

    // "Show more" shows what was read, then reads the next page when it needs it.
    await page.getByRole("button", { name: "Show 250 more" }).click();
    await counted("2,600 notes, last edited first. Showing the first 500.").waitFor();
    assert.equal(asked.summaries, 1);
    await page.getByRole("button", { name: "Show 250 more" }).click();
    await counted("2,600 notes, last edited first. Showing the first 750.").waitFor();
    assert.equal(asked.summaries, 2);
    assert.equal(await noteLinks(page).count(), 750);
    assert.equal(await noteLinks(page).last().textContent(), "entry 1850");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "entry 2099");

    // Another order is the server's, as many rows as were shown.
    await page.getByLabel("Sort by").selectOption("title");
    await counted("2,600 notes, by title. Showing the first 750.").waitFor();
    const byTitle = notes.map((note) => note.title).sort();
    assert.deepEqual(await noteLinks(page).allTextContents(), byTitle.slice(0, 750));

    // The filter is the server's search, of titles and contents, newest first.
    const filter = page.getByLabel("Filter titles and contents");
    await filter.fill("needle");
    await counted("1 of 2,600 notes match “needle” in the title or content, newest first.")
      .waitFor();
    assert.deepEqual(await noteLinks(page).allTextContents(), ["entry 2000"]);
    assert.deepEqual(await page.locator(".note-list:not(.results) mark").allTextContents(),
      ["needle"]);
    await filter.fill("entry 25");
    await counted("At least 100 of 2,600 notes match “entry 25” in the title or content, " +
      "newest first.").waitFor();
    assert.equal(await noteLinks(page).first().textContent(), "entry 2599");
    await page.getByRole("button", { name: "Show more matches" }).click();
    await counted("111 of 2,600 notes match “entry 25” in the title or content, newest first.")
      .waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "entry 259");
    assert.equal(await noteLinks(page).last().textContent(), "entry 25");
    assert.equal(await page.getByRole("button", { name: /more/ }).isVisible(), false);
    await expectNoSeriousViolations(page, "filtered window");

    // A note opened, renamed and left, and the account page and back: the filter and its
    // matches stay, with the new title. The save's check for changes made elsewhere reads
    // this one note.
    await follow(page, page.getByRole("link", { name: "entry 255", exact: true }), "Edit note");
    await page.getByLabel("Title", { exact: true }).fill("A note on entry 255");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText(/^Saved at/).waitFor();
    await follow(page, page.getByRole("link", { name: "All notes" }), "Notes");
    assert.equal(await noteLinks(page).count(), 111);
    assert.equal(await page.evaluate(() => document.activeElement.textContent),
      "A note on entry 255");
    await follow(page, navLink(page, "Account"), "Account");
    await follow(page, navLink(page, "Notes"), "Notes");
    await counted("111 of 2,600 notes match “entry 25” in the title or content, newest first.")
      .waitFor();
    assert.equal(await noteLinks(page).count(), 111);
    assert.equal(await filter.inputValue(), "entry 25");

    // Without the filter, the renamed note has its place in both orders; nothing read every
    // title.
    await filter.fill("");
    await counted("2,600 notes, by title. Showing the first 250.").waitFor();
    assert.deepEqual((await noteLinks(page).allTextContents()).slice(0, 2),
      ["A note on entry 255", "entry 0"]);
    await page.getByLabel("Sort by").selectOption("edited");
    await counted("2,600 notes, last edited first. Showing the first 250.").waitFor();
    assert.deepEqual((await noteLinks(page).allTextContents()).slice(0, 2),
      ["A note on entry 255", "entry 2599"]);
    await expectNoSeriousViolations(page, "window");
    assert.equal(asked.listnotes, 0, "no request for every title");
    assert.ok(asked.summaries <= 6, `${asked.summaries} pages of summaries`);
    await expectClean(watched);
    await watched.context.close();
  });

test("an account over its quota says so in words, and what it means", async () => {
  const key = await signUpByApi("pia");
  await apiCall(server, "/api/newnote", { secretKey: key, noteName: "Big" });
  const noteId = await noteIdByTitle(key, "Big");
  await apiCall(server, "/api/editnote",
    { secretKey: key, noteId, title: "Big", content: "x".repeat(4 * QUOTA) });
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "pia", "pass word");
  await page.getByRole("link", { name: "Account" }).click();
  await heading(page, "Account").waitFor();
  const over = page.locator("#storage-text");
  await over.getByText(/^Over the limit:/).waitFor();
  await over.getByText(/new notes are refused until notes are shortened or removed; edits still save/)
    .waitFor();
  await expectNoSeriousViolations(page, "account over its quota");
  await expectClean(watched);
  await watched.context.close();
});

test("on the account page each action's message replaces the one before", async () => {
  await signUpByApi("quin");
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "quin", "pass word");
  await page.getByRole("link", { name: "Account" }).click();
  await heading(page, "Account").waitFor();
  await page.getByText("This session").waitFor();
  const messages = page.locator("main [role=status], main [role=alert]").filter({ hasText: /\S/ });
  const steps = [
    [() => page.getByRole("button", { name: "Import notes" }).click(), "Choose an export file first."],
    [() => page.getByRole("button", { name: "Download export" }).click(), "Exported 0 notes."],
    [async () => {
      await page.getByLabel("Password for older apps", { exact: true }).fill("old one");
      await page.getByRole("button", { name: "Set password for older apps" }).click();
    }, "Older apps can now log in with that password."],
    [async () => {
      await page.getByLabel("New password", { exact: true }).fill("a");
      await page.getByLabel("New password again").fill("b");
      await page.getByRole("button", { name: "Change password" }).click();
    }, "The two passwords differ. Type the same new password twice."],
  ];
  for (const [act, says] of steps) {
    await act();
    await page.getByText(says).waitFor();
    assert.deepEqual(await messages.allTextContents(), [says]);
  }
  await expectClean(watched);
  await watched.context.close();
});

test("on a wide screen the list and the open note sit side by side, run by the keyboard",
  async () => {
    const key = await signUpByApi("rae");
    for (const title of ["First", "Second"]) {
      await apiCall(server, "/api/newnote", { secretKey: key, noteName: title });
    }
    const watched = await watchedContext(browser, server, { viewport: { width: 1280, height: 800 } });
    const page = await watched.newPage();
    await logInInPage(page, "rae", "pass word");
    await page.getByText(/^Choose a note from the list/).waitFor();
    await noteLinks(page).first().waitFor();

    // "n": the title of a new note; Enter creates it and opens it beside the list.
    await page.keyboard.press("n");
    assert.equal(await page.evaluate(() => document.activeElement.id), "new-title");
    await page.keyboard.type("Third");
    await page.keyboard.press("Enter");
    await editorReady(page);
    await page.getByLabel("Title", { exact: true }).waitFor();
    assert.equal(await noteLinks(page).first().textContent(), "Third");
    assert.equal(await noteLinks(page).first().getAttribute("aria-current"), "page");
    assert.ok(await noteLinks(page).first().isVisible(), "the list stays beside the note");
    await expectNoSeriousViolations(page, "two panes");

    // A save shows in the list at once: the row shows the content's start.
    await noteLinks(page).nth(2).click();
    await editorReady(page);
    await page.getByLabel("Content").waitFor();
    assert.equal(await page.getByLabel("Title", { exact: true }).inputValue(), "First");
    await page.getByLabel("Content").fill("Line one\n\nline   two");
    await page.keyboard.press("Control+s");
    await page.getByText(/^Saved at/).waitFor();
    const savedRow = page.locator(".note-list li")
      .filter({ has: page.getByRole("link", { name: "First", exact: true }) });
    await savedRow.locator(".preview").getByText("Line one line two", { exact: true }).waitFor();
    await screenshot(page, "two-panes");

    // Escape: back to the list, the focus on the row of the note left.
    await page.getByLabel("Content").focus();
    await page.keyboard.press("Escape");
    await heading(page, "Notes").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "First");
    // "/": the search; "?": the keyboard help.
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.id), "search");
    // Typed into a field, the keys are text.
    await page.keyboard.press("n");
    assert.equal(await page.getByLabel("Search notes").inputValue(), "n");
    await page.getByLabel("Search notes").fill("");
    await heading(page, "Notes").focus();
    await page.keyboard.press("?");
    const help = page.getByRole("dialog", { name: "Keyboard" });
    await help.getByText("Back to the list from a note").waitFor();
    await expectNoSeriousViolations(page, "keyboard help");
    await page.keyboard.press("Escape");
    await help.waitFor({ state: "hidden" });
    await page.getByLabel("Filter by title").fill("ir");
    await page.getByText("2 of 3 notes match “ir”.").waitFor();
    assert.deepEqual((await noteLinks(page).allTextContents()).sort(), ["First", "Third"]);
    await page.getByLabel("Filter by title").fill("");
    // The search of contents sits above the list, in the same pane.
    await page.getByLabel("Search notes").fill("two");
    await page.locator("#search-status").getByText("1 note matches “two”, newest first.").waitFor();
    await screenshot(page, "search");
    await expectClean(watched);
    await watched.context.close();
  });

test("rows tell when each note was edited and how it starts, sorted three ways", async () => {
  const key = await signUpByApi("sam");
  const now = Math.floor(Date.now() / 1000);
  const notes = [
    { created: String(now - 86_400 * 3), edited: String(now - 180), title: "banana",
      content: "  ripe\tyellow  " },
    { created: String(now - 86_400 * 2), edited: String(now - 7200), title: "Apple", content: "" },
    { created: String(now - 86_400), edited: String(now - 86_400 * 10), title: "cherry",
      content: "x".repeat(300) },
  ];
  assert.equal((await apiCall(server, "/api/importnotes",
    { secretKey: key, notes: JSON.stringify(notes) })).status, 200);
  const watched = await watchedContext(browser, server, { viewport: { width: 1280, height: 800 } });
  const page = await watched.newPage();
  await logInInPage(page, "sam", "pass word");
  await noteLinks(page).first().waitFor();
  await page.getByText("3 notes, last edited first.").waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), ["banana", "Apple", "cherry"]);
  const first = page.locator(".note-list li").first();
  assert.equal(await first.locator(".when").textContent(), "3 minutes ago");
  assert.match(await first.locator(".when").getAttribute("title"), /^Edited \w+ \d+, \d{4}/);
  assert.match(await first.locator(".visually-hidden").textContent(), /^, edited \w+ \d+, \d{4}/);
  assert.equal(await first.locator(".preview").textContent(), "ripe yellow");
  assert.equal((await page.locator(".note-list li").nth(2).locator(".preview").textContent()).length,
    160);

  const sort = page.getByLabel("Sort by");
  for (const [value, titles, words] of [
    ["title", ["Apple", "banana", "cherry"], "by title"],
    ["created", ["cherry", "Apple", "banana"], "newest first"],
    ["edited", ["banana", "Apple", "cherry"], "last edited first"],
  ]) {
    await sort.selectOption(value);
    await page.getByText(`3 notes, ${words}.`).waitFor();
    assert.deepEqual(await noteLinks(page).allTextContents(), titles, value);
  }
  // The order chosen stays for the next visit.
  await sort.selectOption("title");
  await page.reload();
  await page.getByText("3 notes, by title.").waitFor();
  assert.deepEqual(await noteLinks(page).allTextContents(), ["Apple", "banana", "cherry"]);
  await expectNoSeriousViolations(page, "sorted list");
  await expectClean(watched);
  await watched.context.close();
});

test("the vendored Markdown library is the very file of the pinned package", async () => {
  const { createRequire } = await import("node:module");
  const require = createRequire(import.meta.url);
  const pinned = JSON.parse(await readFile(require.resolve("markdown-it/package.json"), "utf8"));
  const lock = JSON.parse(await readFile(new URL("./package-lock.json", import.meta.url), "utf8"));
  assert.equal(pinned.version, lock.packages["node_modules/markdown-it"].version);
  const source = process.env.QUILLMERE_SOURCE;
  assert.ok(source, "QUILLMERE_SOURCE names the source tree");
  const vendored = await readFile(join(source, "web/assets/vendor/markdown-it.umd.min.js"));
  const packaged = await readFile(join(require.resolve("markdown-it/package.json"),
    "../dist/browser/markdown-it.umd.min.js"));
  assert.ok(vendored.equals(packaged), "web/assets/vendor/markdown-it.umd.min.js differs from " +
    `markdown-it ${pinned.version}: run scripts/vendor-web.sh`);
  assert.ok((await readFile(join(source, "web/assets/vendor/markdown-it.LICENSE.txt"), "utf8"))
    .includes("Vitaly Puzrin"));
});

test("a note reads as Markdown in the preview, safely, beside its text on a wide screen",
  async () => {
    await signUpByApi("tia");
    const watched = await watchedContext(browser, server, { viewport: { width: 1280, height: 800 } });
    const page = await watched.newPage();
    await logInInPage(page, "tia", "pass word");
    await createNote(page, "Marked");
    const text = [
      "# Plan",
      "first line",
      "second line with **bold**",
      "",
      "- [x] done task",
      "- [ ] open task",
      "",
      "| left | right |",
      "| :--- | ----: |",
      "| a | 1 |",
      "",
      "<b>raw</b> <img src=x onerror=alert(1)>",
      "",
      "[web](https://example.com/x) [mail](mailto:a@example.com) [bad](javascript:alert(1)) " +
        "[data](data:text/html,hi) ![pic](https://example.com/pic.png)",
    ].join("\n");
    await page.getByLabel("Content").fill(text);
    await page.getByRole("button", { name: "Preview" }).click();
    const preview = page.getByRole("region", { name: "Preview" });
    await preview.getByRole("heading", { name: "Plan" }).waitFor();
    assert.equal(await page.getByLabel("Content").isVisible(), false);
    assert.equal(await preview.locator("p").first().innerHTML(), "first line<br>\nsecond line with <strong>bold</strong>");
    const done = preview.getByRole("checkbox", { name: "Done: done task" });
    assert.equal(await done.isChecked(), true);
    assert.equal(await done.isDisabled(), true);
    assert.equal(await preview.getByRole("checkbox", { name: "To do: open task" }).isChecked(), false);
    assert.equal(await preview.locator("td.align-right").textContent(), "1");
    assert.equal(await preview.locator("[style]").count(), 0);
    await preview.getByText("<b>raw</b> <img src=x onerror=alert(1)>").waitFor();
    assert.equal(await preview.locator("b, img, script").count(), 0);
    assert.deepEqual(await preview.locator("a").evaluateAll((links) =>
      links.map((link) => [link.textContent, link.getAttribute("href"), link.rel])), [
      ["web", "https://example.com/x", "noopener noreferrer"],
      ["mail", "mailto:a@example.com", "noopener noreferrer"],
      ["pic", "https://example.com/pic.png", "noopener noreferrer"],
    ]);
    await expectNoSeriousViolations(page, "preview");

    // Side by side: the text and its preview, kept up to date while typing.
    await page.getByRole("button", { name: "Side by side" }).click();
    assert.equal(await page.getByLabel("Content").isVisible(), true);
    await page.getByLabel("Content").press("End");
    await page.keyboard.type("\n\n## Added");
    await preview.getByRole("heading", { name: "Added" }).waitFor();
    await screenshot(page, "preview");
    await page.getByRole("button", { name: "Write" }).click();
    assert.equal(await preview.isVisible(), false);
    await expectClean(watched);
    await watched.context.close();
  });

test("a note saves itself once typing stops, and a failed save keeps the text", async () => {
  const key = await signUpByApi("uma");
  await apiCall(server, "/api/newnote", { secretKey: key, noteName: "Auto" });
  const noteId = await noteIdByTitle(key, "Auto");
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "uma", "pass word");
  await page.getByRole("link", { name: "Auto" }).click();
  await editorReady(page);
  await page.getByLabel("Content").fill("saved by itself");
  const status = page.locator("form [role=status]");
  await status.getByText(/^Saved at/).waitFor();
  assert.equal(await serverContent(key, noteId), "saved by itself");

  // Removed elsewhere: the save fails, says so, and the text stays; leaving asks.
  await apiCall(server, "/api/removenote", { secretKey: key, noteId });
  await page.getByLabel("Content").fill("written after the removal");
  await status.getByText("Not saved").waitFor();
  await alertText(page).getByText("This note does not exist any more").waitFor();
  await alertText(page).getByText(/Your text is still here/).waitFor();
  assert.equal(await page.getByLabel("Content").inputValue(), "written after the removal");
  await page.getByRole("link", { name: "All notes" }).click();
  const leave = page.getByRole("dialog", { name: "Leave without saving?" });
  await leave.getByRole("button", { name: "Save and leave" }).click();
  await alertText(page).getByText("This note does not exist any more").waitFor();
  await editorReady(page);
  assert.equal(await page.getByLabel("Content").inputValue(), "written after the removal");
  await expectClean(watched);
  await watched.context.close();
});

test("a password change can end every other session at once", async () => {
  await signUpByApi("vic");
  for (let i = 0; i < 2; i += 1) {
    await apiCall(server, "/api/login", { username: "vic", password: "pass word", passwordchange: "" },
      { "X-Quillmere-Version": "200" });
  }
  const watched = await watchedContext(browser, server);
  const page = await watched.newPage();
  await logInInPage(page, "vic", "pass word");
  await page.getByRole("link", { name: "Account" }).click();
  await heading(page, "Account").waitFor();
  const sessions = page.locator(".sessions li");
  await sessions.nth(3).waitFor();
  await page.getByLabel("New password", { exact: true }).fill("fresh one");
  await page.getByLabel("New password again").fill("fresh one");
  await page.getByLabel("Also end every other session").check();
  await page.getByRole("button", { name: "Change password" }).click();
  await page.getByText("Password changed, and 3 other sessions ended.").waitFor();
  assert.equal(await sessions.count(), 1);
  await sessions.getByText("This session").waitFor();
  await expectClean(watched);
  await watched.context.close();
});

test("every view passes the accessibility check, light and dark, at 360 and 1280 px",
  async () => {
    const key = await signUpByApi("wes");
    await apiCall(server, "/api/newnote", { secretKey: key, noteName: "Checked" });
    const noteId = await noteIdByTitle(key, "Checked");
    await apiCall(server, "/api/editnote", { secretKey: key, noteId, title: "Checked",
      content: "# Title\n\n- [x] task\n\n| a | b |\n| - | -: |\n| 1 | 2 |\n\n[link](https://example.com)" });
    for (const width of [360, 1280]) {
      for (const colorScheme of ["light", "dark"]) {
        const where = `${width} px, ${colorScheme}`;
        const watched = await watchedContext(browser, server,
          { viewport: { width, height: 800 }, colorScheme });
        const page = await watched.newPage();
        const check = async (view) => {
          assert.deepEqual(await seriousViolations(page), [], `${view} at ${where}`);
          assert.equal(await horizontalOverflow(page), 0, `sideways scroll: ${view} at ${where}`);
        };
        await page.goto(server.url + "/#/signup");
        await heading(page, "Create an account").waitFor();
        await check("signup");
        await page.goto(server.url + "/#/login");
        await heading(page, "Log in").waitFor();
        await check("login");
        await logInOnLoginView(page, "wes");
        await heading(page, "Notes").waitFor();
        await noteLinks(page).first().waitFor();
        await check("list");
        await noteLinks(page).first().click();
        await editorReady(page);
        await page.getByLabel("Content").waitFor();
        await check("editor");
        await page.getByRole("button", { name: "Preview" }).click();
        await page.getByRole("region", { name: "Preview" }).getByRole("heading", { name: "Title" })
          .waitFor();
        await check("preview");
        await page.getByRole("button", { name: "Write" }).click();
        await page.getByLabel("Save automatically").uncheck();
        await page.getByLabel("Content").fill("changed");
        await page.getByRole("link", { name: "All notes" }).click();
        const leave = page.getByRole("dialog", { name: "Leave without saving?" });
        await leave.waitFor();
        await check("leave dialog");
        await leave.getByRole("button", { name: "Leave without saving" }).click();
        await heading(page, "Notes").waitFor();
        await page.getByRole("button", { name: "Keyboard" }).click();
        await page.getByRole("dialog", { name: "Keyboard" }).waitFor();
        await check("keyboard help");
        await page.getByRole("button", { name: "Close" }).click();
        await page.getByRole("link", { name: "Account" }).click();
        await heading(page, "Account").waitFor();
        await page.getByText("This session").waitFor();
        await check("account");
        await expectClean(watched);
        await watched.context.close();
      }
    }
  });

// The client's shell: routes (the part of the address after #), the navigation bar, the
// session's start and end, and the guard against leaving unsaved changes.
import { api, forgetToken, SessionEndedError, storedToken, storeToken } from "./api.js";
import { chooseAction, showError } from "./dom.js";
import { renderLogin, renderSignup } from "./auth.js";
import { renderAccount } from "./account.js";
import { closeWorkspace, renderWorkspace, workspaceList } from "./workspace.js";

const main = document.getElementById("main");
const nav = document.getElementById("nav");

let generation = 0; // counts renders, so late replies of a left view change nothing
let leaveHandlers = [];
let dirtyCheck = null; // set by a view with changes that leaving would lose
let discardChanges = null; // what the view drops when its changes are left unsaved
let saveChanges = null; // saves them; resolves to whether that worked
let flashMessage = ""; // shown once by the next view that has a notice area
let currentHash = location.hash;

// Titles learned from the list, so that opening a note need not list them all again.
const titles = new Map();
let routeName = null; // the view shown, for the keyboard shortcuts

// The address asked for while logged out, kept for the tab (a reload of the login keeps it)
// until a login leads there.
const RETURN_KEY = "quillmere.return";

// Each history entry of this tab carries its position, so that a leave cancelled while the
// browser has already moved (Back, Forward, a link) can return to the entry being left.
let currentIndex = history.state?.index ?? 0;
history.scrollRestoration = "manual";

function forgetSessionState() {
  forgetToken();
  titles.clear();
  closeWorkspace({ forget: true });
  dirtyCheck = null;
  discardChanges = null;
  saveChanges = null;
}

function parseRoute(hash) {
  if (hash === "#/login") return { name: "login" };
  if (hash === "#/signup") return { name: "signup" };
  if (hash === "#/notes") return { name: "notes" };
  if (hash === "#/account") return { name: "account" };
  const note = /^#\/note\/([0-9]{1,18})$/.exec(hash);
  if (note) return { name: "editor", noteId: Number(note[1]) };
  return null;
}

function go(hash) {
  if (location.hash === hash) {
    render();
  } else {
    location.hash = hash;
  }
}

// Whether the view may be left: asks first when it holds unsaved changes.
async function mayLeave() {
  if (!dirtyCheck || !dirtyCheck()) return true;
  const choices = [{ value: "stay", label: "Keep editing", className: "secondary" }];
  if (saveChanges) choices.push({ value: "save", label: "Save and leave", className: "" });
  choices.push({ value: "leave", label: "Leave without saving", className: "danger" });
  const choice = await chooseAction({
    title: "Leave without saving?",
    text: "This note has changes that are not saved yet. Leaving without saving loses them.",
    choices,
  });
  if (choice === "save" && !(await saveChanges())) return false;
  if (choice === "leave") discardChanges?.();
  const leave = choice === "save" || choice === "leave";
  if (leave) {
    dirtyCheck = null;
    discardChanges = null;
    saveChanges = null;
  }
  return leave;
}

// Moves through the history by `delta` entries, resolving once the browser is there.
function travel(delta) {
  return new Promise((resolve) => {
    window.addEventListener("popstate", resolve, { once: true });
    history.go(delta);
  });
}

function sessionEnded() {
  // The note open stays the place to return to; its unsaved text stays in its draft.
  sessionStorage.setItem(RETURN_KEY, currentHash);
  forgetSessionState();
  flashMessage =
    "Your session has ended: it was ended from another device, or the account no longer " +
    "exists. Log in again to go on.";
  history.replaceState(null, "", "#/login");
  render();
}

// A view's context. `pane`: where show() puts the view (else the whole main area);
// `isCurrent`: whether the view is still in the page (else: no render since this one);
// `focus`: whether show() moves the focus to the view's heading.
function makeContext(myGeneration, { pane = null, isCurrent = null, focus = true } = {}) {
  const current = isCurrent ?? (() => myGeneration === generation);
  return {
    main,
    titles,
    isCurrent: current,
    go,
    // Shows a failure where the view wants it; an ended session returns to the login.
    fail(error, target, explanation) {
      if (error instanceof SessionEndedError) {
        if (current()) sessionEnded();
        return;
      }
      if (current()) showError(target, error, explanation);
    },
    // A note saved, created or removed, for the list beside it.
    noteChanged(change) {
      workspaceList()?.noteChanged(change);
    },
    flash(message) {
      flashMessage = message;
    },
    takeFlash() {
      const message = flashMessage;
      flashMessage = "";
      return message;
    },
    onLeave(handler) {
      leaveHandlers.push(handler);
    },
    setDirtyCheck(check, discard = null, saveNow = null) {
      dirtyCheck = check;
      discardChanges = discard;
      saveChanges = saveNow;
    },
    loggedIn(token, username) {
      storeToken(token, username);
      const target = sessionStorage.getItem(RETURN_KEY);
      sessionStorage.removeItem(RETURN_KEY);
      go(target && parseRoute(target) ? target : "#/notes");
    },
    logOut,
    loggedOut(message) {
      forgetSessionState();
      sessionStorage.removeItem(RETURN_KEY);
      flashMessage = message;
      go("#/login");
    },
    show(view, title) {
      (pane ?? main).replaceChildren(view);
      if (!focus) return;
      document.title = title ? `${title} – Quillmere` : "Quillmere";
      view.querySelector("h1")?.focus();
    },
  };
}

function render() {
  generation += 1;
  for (const handler of leaveHandlers) handler();
  leaveHandlers = [];
  dirtyCheck = null;
  discardChanges = null;
  saveChanges = null;

  let route = parseRoute(location.hash);
  const signedIn = storedToken() !== null;
  if (!signedIn && route?.name !== "signup") {
    if (route && route.name !== "login") sessionStorage.setItem(RETURN_KEY, location.hash);
    route = { name: "login" };
  }
  if (signedIn && (route === null || route.name === "login" || route.name === "signup")) {
    route = { name: "notes" };
  }
  const hash = route.name === "editor" ? `#/note/${route.noteId}` : `#/${route.name}`;
  // A new entry (a link, a typed address) comes after the one it left.
  if (typeof history.state?.index === "number") {
    currentIndex = history.state.index;
  } else {
    currentIndex += 1;
  }
  if (location.hash !== hash || history.state?.index !== currentIndex) {
    history.replaceState({ index: currentIndex }, "", hash);
  }
  currentHash = hash;

  nav.hidden = !signedIn;
  for (const link of nav.querySelectorAll("[data-nav]")) {
    if (link.dataset.nav === route.name) {
      link.setAttribute("aria-current", "page");
    } else {
      link.removeAttribute("aria-current");
    }
  }

  routeName = route.name;
  const myGeneration = generation;
  if (route.name === "notes" || route.name === "editor") {
    return renderWorkspace(main, (options) => makeContext(myGeneration, options),
      route.name === "editor" ? route.noteId : null);
  }
  closeWorkspace();
  const context = makeContext(generation);
  switch (route.name) {
    case "login":
      return renderLogin(context);
    case "signup":
      return renderSignup(context);
    case "account":
      return renderAccount(context);
  }
}

// Ends this browser's session on the server, then forgets its token.
async function logOut() {
  if (!(await mayLeave())) return;
  let message = "You are logged out.";
  try {
    const sessions = await api.listSessions();
    const mine = sessions.find((session) => session.thisSession);
    if (mine) await api.removeSession(mine.id);
  } catch (error) {
    if (!(error instanceof SessionEndedError)) {
      message =
        "You are logged out in this browser, but the server could not end the session " +
        `(${error.serverText}). End it from the account page of another device.`;
    }
  }
  makeContext(generation).loggedOut(message);
}

window.addEventListener("hashchange", async () => {
  const target = location.hash;
  if (target === currentHash) return;
  if (dirtyCheck && dirtyCheck()) {
    // Back to the entry being left while asking, so that the history stays as it was and
    // the next Back asks again. A new entry (state null) is stepped back over; it is made
    // again if the leave goes ahead.
    const targetIndex = history.state?.index;
    const delta = typeof targetIndex === "number" ? currentIndex - targetIndex : -1;
    await travel(delta);
    if (!(await mayLeave())) return;
    if (typeof targetIndex === "number") {
      history.go(targetIndex - currentIndex);
    } else {
      location.hash = target;
    }
    return;
  }
  render();
});

document.getElementById("logout").addEventListener("click", () => logOut());

// The keyboard help, and the single-key shortcuts it lists (never while typing in a field).
const keys = document.getElementById("keys");
const openKeys = () => {
  if (!keys.open) keys.showModal();
};
document.getElementById("keys-open").addEventListener("click", openKeys);
document.getElementById("keys-close").addEventListener("click", () => keys.close());

// Where the focus goes once the list is shown again (a shortcut from a note on a narrow
// screen, where the list is hidden behind it).
function onList(then) {
  const list = workspaceList();
  if (routeName === "notes" || (routeName === "editor" && list &&
      getComputedStyle(document.querySelector(".list-pane")).display !== "none")) {
    then(list);
    return;
  }
  window.addEventListener("hashchange", () => {
    queueMicrotask(() => {
      if (routeName === "notes") then(workspaceList());
    });
  }, { once: true });
  location.hash = "#/notes";
}

document.addEventListener("keydown", (event) => {
  if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
  if (document.querySelector("dialog[open]") || storedToken() === null) return;
  if (event.key === "Escape") {
    if (routeName === "editor") {
      event.preventDefault();
      location.hash = "#/notes";
    }
    return;
  }
  if (event.target instanceof Element &&
      event.target.closest("input, textarea, select, [contenteditable]")) {
    return;
  }
  if (event.key === "/" && (routeName === "notes" || routeName === "editor")) {
    event.preventDefault();
    onList((list) => list.focusSearch());
  } else if (event.key === "n" && (routeName === "notes" || routeName === "editor")) {
    event.preventDefault();
    onList((list) => list.focusNewTitle());
  } else if (event.key === "?") {
    event.preventDefault();
    openKeys();
  }
});

// Closing or reloading the tab with unsaved changes gets the browser's own warning.
window.addEventListener("beforeunload", (event) => {
  if (dirtyCheck && dirtyCheck()) {
    event.preventDefault();
    event.returnValue = "";
  }
});

render();

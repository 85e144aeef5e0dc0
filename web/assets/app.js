// The client's shell: routes (the part of the address after #), the navigation bar, the
// session's start and end, and the guard against leaving unsaved changes.
import { api, forgetToken, SessionEndedError, storedToken, storeToken } from "./api.js";
import { confirmAction, showError } from "./dom.js";
import { renderLogin, renderSignup } from "./auth.js";
import { renderNotes } from "./notes.js";
import { renderEditor } from "./editor.js";
import { renderAccount } from "./account.js";

const main = document.getElementById("main");
const nav = document.getElementById("nav");

let generation = 0; // counts renders, so late replies of a left view change nothing
let leaveHandlers = [];
let dirtyCheck = null; // set by a view with changes that leaving would lose
let flashMessage = ""; // shown once by the next view that has a notice area
let currentHash = location.hash;

// Titles learned from the list, so that opening a note need not list them all again.
const titles = new Map();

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
  const leave = await confirmAction({
    title: "Leave without saving?",
    text: "This note has changes that are not saved yet. Leaving now loses them.",
    confirmLabel: "Leave without saving",
    cancelLabel: "Keep editing",
  });
  if (leave) dirtyCheck = null;
  return leave;
}

function sessionEnded() {
  forgetToken();
  titles.clear();
  dirtyCheck = null;
  flashMessage =
    "Your session has ended: it was ended from another device, or the account no longer " +
    "exists. Log in again to go on.";
  history.replaceState(null, "", "#/login");
  render();
}

function makeContext(myGeneration) {
  return {
    main,
    titles,
    isCurrent: () => myGeneration === generation,
    go,
    // Shows a failure where the view wants it; an ended session returns to the login.
    fail(error, target, explanation) {
      if (error instanceof SessionEndedError) {
        if (myGeneration === generation) sessionEnded();
        return;
      }
      if (myGeneration === generation) showError(target, error, explanation);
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
    setDirtyCheck(check) {
      dirtyCheck = check;
    },
    loggedIn(token) {
      storeToken(token);
      go("#/notes");
    },
    logOut,
    loggedOut(message) {
      forgetToken();
      titles.clear();
      dirtyCheck = null;
      flashMessage = message;
      go("#/login");
    },
    show(view, title) {
      main.replaceChildren(view);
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

  let route = parseRoute(location.hash);
  const signedIn = storedToken() !== null;
  if (!signedIn && route?.name !== "signup") route = { name: "login" };
  if (signedIn && (route === null || route.name === "login" || route.name === "signup")) {
    route = { name: "notes" };
  }
  const hash = route.name === "editor" ? `#/note/${route.noteId}` : `#/${route.name}`;
  if (location.hash !== hash) history.replaceState(null, "", hash);
  currentHash = hash;

  nav.hidden = !signedIn;
  for (const link of nav.querySelectorAll("[data-nav]")) {
    if (link.dataset.nav === route.name) {
      link.setAttribute("aria-current", "page");
    } else {
      link.removeAttribute("aria-current");
    }
  }

  const context = makeContext(generation);
  switch (route.name) {
    case "login":
      return renderLogin(context);
    case "signup":
      return renderSignup(context);
    case "notes":
      return renderNotes(context);
    case "editor":
      return renderEditor(context, route.noteId);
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
    // Stay put while asking; the address returns to the view being left.
    history.replaceState(null, "", currentHash);
    if (!(await mayLeave())) return;
    location.hash = target;
    return;
  }
  render();
});

document.getElementById("logout").addEventListener("click", () => logOut());

// Closing or reloading the tab with unsaved changes gets the browser's own warning.
window.addEventListener("beforeunload", (event) => {
  if (dirtyCheck && dirtyCheck()) {
    event.preventDefault();
    event.returnValue = "";
  }
});

render();

// The account: its figures, sessions, export and import, passwords, and its deletion.
import { api } from "./api.js";
import { clear, cloneTemplate, confirmAction, element, explainInvalid, part, plural, showText }
  from "./dom.js";

// A short name for a session's device, from the User-Agent text the server kept.
export function describeDevice(agent) {
  if (!agent) return "Unknown device";
  const browsers = [
    [/Edg\//, "Edge"],
    [/OPR\//, "Opera"],
    [/Firefox\//, "Firefox"],
    [/HeadlessChrome\//, "Headless Chrome"],
    [/Chrome\//, "Chrome"],
    [/Safari\//, "Safari"],
    [/^curl\//, "curl"],
  ];
  const systems = [
    [/Android/, "Android"],
    [/iPhone|iPad/, "iOS"],
    [/Windows/, "Windows"],
    [/Mac OS X|Macintosh/, "macOS"],
    [/CrOS/, "ChromeOS"],
    [/Linux/, "Linux"],
  ];
  const browser = browsers.find(([pattern]) => pattern.test(agent))?.[1];
  const system = systems.find(([pattern]) => pattern.test(agent))?.[1];
  if (browser && system) return `${browser} on ${system}`;
  return browser ?? system ?? "Other app";
}

function exportFileName(username) {
  const day = new Date().toISOString().slice(0, 10);
  return `quillmere-${username}-${day}.json`;
}

export async function renderAccount(context) {
  const view = cloneTemplate("view-account");
  const error = part(view, "error");
  context.show(view, "Account");
  let username = "";

  // Each action's message replaces the last one, wherever that was shown.
  const messages = view.querySelectorAll("[role=status], [role=alert]");
  const clearMessages = () => clear(...messages);

  async function showFigures() {
    const info = await api.userInfo();
    if (!context.isCurrent()) return;
    username = info.username;
    showText(part(view, "username"), info.username);
    showText(part(view, "notecount"), info.notecount.toLocaleString());
    const created = new Date(Number(info.created) * 1000);
    showText(part(view, "created"), Number.isNaN(created.getTime())
      ? info.created
      : created.toLocaleDateString(undefined, { dateStyle: "long" }));
    const meter = part(view, "meter");
    meter.max = Math.max(info.storagemax, 1);
    meter.value = Math.min(info.storageused, meter.max);
    meter.high = meter.max * 0.9;
    meter.optimum = 0;
    const percent = info.storagemax > 0 ? (100 * info.storageused) / info.storagemax : 100;
    const figures =
      `${info.storageused.toLocaleString()} of ${info.storagemax.toLocaleString()} characters ` +
      `(${percent.toLocaleString(undefined, { maximumFractionDigits: 1 })}%)`;
    // Edits and imports may take an account past its limit; only creation is refused. Said in
    // words, as the meter's colour alone tells nothing to many.
    const over = info.storageused > info.storagemax;
    const storage = part(view, "storage");
    storage.classList.toggle("over", over);
    if (over) {
      storage.replaceChildren(
        element("strong", { text: `Over the limit: ${figures}.` }),
        " This account holds more than its storage allows, so new notes are refused until " +
        "notes are shortened or removed; edits still save.");
    } else {
      showText(storage, figures);
    }
  }

  async function showSessions() {
    const sessions = await api.listSessions();
    if (!context.isCurrent()) return;
    const list = part(view, "sessions");
    list.replaceChildren(...sessions.map((session) => {
      const name = describeDevice(session.device);
      const device = element("div", { className: "device" },
        element("strong", { text: name }),
        element("span", { className: "agent", text: session.device || "No device name sent" }));
      if (session.thisSession) {
        device.firstChild.after(element("span", { className: "badge", text: "This session" }));
      }
      const end = element("button", {
        className: "secondary",
        text: session.thisSession ? "End (log out)" : "End",
        attributes: {
          type: "button",
          "aria-label": session.thisSession
            ? "End this session and log out"
            : `End session ${session.id}, ${name}`,
        },
      });
      end.addEventListener("click", () => endSession(session));
      return element("li", {}, device, end);
    }));
  }

  async function endSession(session) {
    if (session.thisSession) {
      context.logOut();
      return;
    }
    const sessionStatus = part(view, "sessions-status");
    clearMessages();
    const name = describeDevice(session.device);
    const confirmed = await confirmAction({
      title: "End this session?",
      text: `The session of ${name} is logged out there: its next request is refused, and ` +
            "typing there is kept only in that browser.",
      confirmLabel: "End session",
      cancelLabel: "Keep it",
    });
    if (!confirmed || !context.isCurrent()) return;
    try {
      await api.removeSession(session.id);
      await showSessions();
      showText(sessionStatus, `Ended the session of ${describeDevice(session.device)}.`);
    } catch (failure) {
      context.fail(failure, error);
    }
  }

  part(view, "export").addEventListener("click", async () => {
    const dataStatus = part(view, "data-status");
    const dataError = part(view, "data-error");
    clearMessages();
    try {
      const text = await api.exportNotes();
      const count = JSON.parse(text).length;
      const link = element("a", {
        attributes: { href: URL.createObjectURL(new Blob([text], { type: "application/json" })),
                      download: exportFileName(username) },
      });
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
      showText(dataStatus, `Exported ${plural(count, "note", "notes")}.`);
    } catch (failure) {
      context.fail(failure, dataError);
    }
  });

  const importForm = part(view, "import");
  importForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const dataStatus = part(view, "data-status");
    const dataError = part(view, "data-error");
    clearMessages();
    const file = importForm.querySelector("#import-file").files[0];
    if (!file) {
      showText(dataError, "Choose an export file first.");
      return;
    }
    const text = await file.text();
    // The server adds every note of the file or none; the file says how many that is.
    let count = null;
    try {
      const parsed = JSON.parse(text);
      if (Array.isArray(parsed)) count = parsed.length;
      if (parsed === null) count = 0;
    } catch {
      // Left to the server, whose refusal is shown.
    }
    try {
      await api.importNotes(text);
      showText(dataStatus, count === null
        ? "Imported the notes of the file."
        : `Imported ${plural(count, "note", "notes")} from ${file.name}.`);
      importForm.reset();
      await showFigures();
    } catch (failure) {
      context.fail(failure, dataError,
        failure.status >= 400 && failure.status < 500
          ? `The server refused ${file.name}, so nothing was imported. ` +
            "Import takes a file made by Download export."
          : undefined);
    }
  });

  const passwordForm = part(view, "password");
  explainInvalid(passwordForm, part(view, "password-error"));
  passwordForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const passwordStatus = part(view, "password-status");
    const passwordError = part(view, "password-error");
    clearMessages();
    const fresh = passwordForm.querySelector("#new-password").value;
    if (fresh !== passwordForm.querySelector("#repeat-password").value) {
      showText(passwordError, "The two passwords differ. Type the same new password twice.");
      return;
    }
    const endOthers = passwordForm.querySelector("#end-others").checked;
    try {
      await api.changePassword(fresh);
      passwordForm.reset();
      if (!endOthers) {
        showText(passwordStatus,
          "Password changed. Your other sessions stay logged in; end them above if needed.");
        return;
      }
      const others = (await api.listSessions()).filter((session) => !session.thisSession);
      for (const session of others) await api.removeSession(session.id);
      await showSessions();
      showText(passwordStatus, `Password changed, and ${plural(others.length, "other session",
        "other sessions")} ended.`);
    } catch (failure) {
      context.fail(failure, passwordError);
    }
  });

  const legacyForm = part(view, "legacy");
  explainInvalid(legacyForm, part(view, "legacy-error"));
  async function setLegacy(text, done) {
    const legacyStatus = part(view, "legacy-status");
    const legacyError = part(view, "legacy-error");
    clearMessages();
    try {
      await api.setLegacyPassword(text);
      legacyForm.reset();
      showText(legacyStatus, done);
    } catch (failure) {
      context.fail(failure, legacyError);
    }
  }
  legacyForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const text = legacyForm.querySelector("#legacy-password").value;
    if (text === "nil") {
      clearMessages();
      showText(part(view, "legacy-error"), "That word is reserved. Choose another password.");
      return;
    }
    setLegacy(text, "Older apps can now log in with that password.");
  });
  part(view, "legacy-remove").addEventListener("click", () =>
    setLegacy("nil", "Removed: older apps can no longer log in."));

  part(view, "delete").addEventListener("click", async () => {
    const deleteError = part(view, "delete-error");
    clearMessages();
    if (!username) return;
    const confirmed = await confirmAction({
      title: "Delete your account?",
      text: `The account ${username} is deleted with every note and session. ` +
            "This cannot be undone.",
      confirmLabel: "Delete account",
      cancelLabel: "Keep my account",
      typed: username,
    });
    if (!confirmed) return;
    try {
      await api.deleteAccount();
      context.loggedOut(`The account ${username} and all its notes were deleted.`);
    } catch (failure) {
      context.fail(failure, deleteError);
    }
  });

  try {
    await Promise.all([showFigures(), showSessions()]);
  } catch (failure) {
    context.fail(failure, error);
  }
}

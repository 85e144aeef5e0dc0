// One note: its title and content, saved with the button or Ctrl/Cmd+S, and its removal.
// Unsaved text is kept as a draft in this browser, and a save first checks that nobody else
// saved the note since it was loaded.
import { api, storedAccount } from "./api.js";
import { chooseAction, clear, cloneTemplate, confirmAction, displayTitle, element, part,
  showText } from "./dom.js";
import { dropDraft, readDraft, writeDraft } from "./drafts.js";
import { currentTitle, newestTitled } from "./lookups.js";
import { renderMarkdown } from "./markdown.js";

const MODE_KEY = "quillmere.mode";
const AUTOSAVE_KEY = "quillmere.autosave";
// How long typing has to stop before the note saves itself.
const AUTOSAVE_DELAY = 1500;
const MODES = ["write", "preview", "both"];

// The note's title and content on the server now; `known`, the title it had, finds the title
// without the list of every title (lookups.js). One after the other: a note that is gone, or a
// server that fails, answers once.
async function serverVersion(context, noteId, known) {
  const note = await api.readNote(noteId);
  return { title: await currentTitle(context.titles, noteId, known), content: note.content };
}

async function titleOf(context, noteId) {
  if (context.titles.has(noteId)) return context.titles.get(noteId);
  return currentTitle(context.titles, noteId);
}

// Creates a note with this title and content; resolves to its id.
async function copyToNewNote(context, title, content) {
  await api.newNote(title);
  const created = await newestTitled(context.titles, title);
  await api.editNote(created, title, content);
  return created;
}

const nowSeconds = () => String(Math.floor(Date.now() / 1000));

const same = (a, b) => a.title === b.title && a.content === b.content;

export async function renderEditor(context, noteId) {
  const view = cloneTemplate("view-editor");
  const form = part(view, "form");
  const error = part(view, "error");
  const status = part(view, "status");
  const offer = part(view, "draft");
  const titleInput = form.elements.title;
  const contentInput = form.elements.content;
  const onMac = /Mac|iPhone|iPad/.test(navigator.platform);
  showText(part(view, "shortcut"), onMac ? "or press ⌘S" : "or press Ctrl+S");
  showText(part(view, "notice"), context.takeFlash());
  context.show(view, "Edit note");

  let account = null;
  let saved = null; // { title, content } as the server last confirmed them
  let saving = false;
  let savedAt = null;
  let offering = false; // a draft is offered back: it is kept untouched until answered

  const fields = () => ({ title: titleInput.value, content: contentInput.value });
  const isDirty = () => saved !== null && !same(fields(), saved);
  context.setDirtyCheck(isDirty, () => dropDraft(account, noteId), () => save());

  function showTitle(title) {
    document.title = `${displayTitle(title)} – Quillmere`;
  }

  function updateStatus(text = null) {
    if (text === null) {
      text = "";
      if (isDirty()) {
        text = "Unsaved changes";
      } else if (savedAt) {
        text = `Saved at ${savedAt.toLocaleTimeString()}`;
      }
    }
    if (status.textContent !== text) status.textContent = text;
  }

  function keepDraft() {
    if (offering || saved === null) return;
    if (isDirty()) {
      writeDraft(account, noteId, titleInput.value, contentInput.value);
    } else {
      dropDraft(account, noteId);
    }
  }

  // Shows another version in the fields, as now saved.
  function adopt(version) {
    titleInput.value = version.title;
    contentInput.value = version.content;
    saved = version;
    showTitle(version.title);
    refreshPreview();
  }

  // What to do when the note changed on the server since it was loaded; false stops the save.
  async function settleConflict(theirs, mine) {
    const choice = await chooseAction({
      title: "This note was changed elsewhere",
      text: "Since you opened it, this note was saved from another tab or device. Saving " +
            "now would replace that version with yours.",
      choices: [
        { value: "mine", label: "Keep mine", className: "" },
        { value: "theirs", label: "Take theirs", className: "secondary" },
        { value: "copy", label: "Copy mine to a new note", className: "secondary" },
      ],
    });
    if (!context.isCurrent()) return false;
    if (choice === "mine") return true;
    if (choice === "theirs") {
      adopt(theirs);
      context.noteChanged({ id: noteId, ...theirs, edited: nowSeconds() });
      dropDraft(account, noteId);
      updateStatus("Showing the version saved elsewhere; yours was not saved.");
    } else if (choice === "copy") {
      const copyId = await copyToNewNote(context, mine.title, mine.content);
      dropDraft(account, noteId, mine);
      adopt(theirs);
      const now = nowSeconds();
      context.noteChanged({ id: noteId, ...theirs, edited: now });
      context.noteChanged({ id: copyId, ...mine, created: now, edited: now });
      context.flash(`Your version was copied to this new note. “${displayTitle(mine.title)}” ` +
                    "keeps the version saved elsewhere.");
      context.go(`#/note/${copyId}`);
    }
    return false;
  }

  // Saves the fields; resolves to whether they are saved now.
  async function save() {
    clearTimeout(autosaveTimer);
    if (saved === null || saving) return false;
    // The button stays enabled while saving (a second press waits for nothing), so the
    // keyboard focus stays on it.
    saving = true;
    clear(error);
    const sent = fields();
    updateStatus("Saving…");
    try {
      const theirs = await serverVersion(context, noteId, saved.title);
      if (!context.isCurrent()) return false;
      if (!same(theirs, saved) && !same(theirs, sent) && !(await settleConflict(theirs, sent))) {
        if (context.isCurrent() && status.textContent === "Saving…") updateStatus();
        return false;
      }
      await api.editNote(noteId, sent.title, sent.content);
      if (!context.isCurrent()) return false;
      saved = sent;
      savedAt = new Date();
      context.titles.set(noteId, sent.title);
      context.noteChanged({ id: noteId, ...sent, edited: nowSeconds() });
      dropDraft(account, noteId, sent);
      showTitle(sent.title);
      updateStatus();
      return true;
    } catch (failure) {
      context.fail(failure, error);
      if (context.isCurrent()) {
        updateStatus("Not saved");
        error.append(element("span", { className: "server-said",
          text: "Your text is still here, and kept in this browser until it is saved." }));
      }
      return false;
    } finally {
      saving = false;
    }
  }

  // Saving by itself once typing stops, unless a question is open or it is switched off.
  const autosave = part(view, "autosave");
  autosave.checked = localStorage.getItem(AUTOSAVE_KEY) !== "off";
  autosave.addEventListener("change", () => {
    localStorage.setItem(AUTOSAVE_KEY, autosave.checked ? "on" : "off");
    if (!autosave.checked) clearTimeout(autosaveTimer);
  });
  let autosaveTimer = 0;
  function autosaveSoon() {
    clearTimeout(autosaveTimer);
    if (!autosave.checked) return;
    autosaveTimer = setTimeout(() => {
      if (!context.isCurrent() || !isDirty()) return;
      if (document.querySelector("dialog[open]")) {
        autosaveSoon();
        return;
      }
      save();
    }, AUTOSAVE_DELAY);
  }
  // Leaving the tab (another tab, another app, closing it) saves what is typed.
  const onHide = () => {
    if (document.visibilityState === "hidden" && autosave.checked && isDirty()) save();
  };
  document.addEventListener("visibilitychange", onHide);
  context.onLeave(() => {
    clearTimeout(autosaveTimer);
    document.removeEventListener("visibilitychange", onHide);
  });

  const onKey = (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
      event.preventDefault();
      save();
    }
  };
  document.addEventListener("keydown", onKey);
  context.onLeave(() => document.removeEventListener("keydown", onKey));

  // Write, Preview, or both side by side; the choice stays for the next note.
  const compose = part(view, "compose");
  const preview = part(view, "preview");
  const modeButtons = view.querySelectorAll("button[data-mode]");
  let previewQueued = false;
  async function refreshPreview() {
    previewQueued = false;
    if (compose.dataset.mode === "write") return;
    try {
      await renderMarkdown(contentInput.value, preview);
    } catch {
      if (context.isCurrent()) showText(preview, "The preview could not be loaded. Reload the page to try again.");
    }
  }
  function setMode(mode) {
    compose.dataset.mode = mode;
    for (const button of modeButtons) {
      button.setAttribute("aria-pressed", String(button.dataset.mode === mode));
    }
    refreshPreview();
  }
  for (const button of modeButtons) {
    button.addEventListener("click", () => {
      localStorage.setItem(MODE_KEY, button.dataset.mode);
      setMode(button.dataset.mode);
    });
  }
  const storedMode = localStorage.getItem(MODE_KEY);
  compose.dataset.mode = MODES.includes(storedMode) ? storedMode : "write";

  form.addEventListener("input", (event) => {
    if (event.target === autosave) return;
    updateStatus();
    keepDraft();
    autosaveSoon();
    if (compose.dataset.mode !== "write" && !previewQueued) {
      previewQueued = true;
      requestAnimationFrame(refreshPreview);
    }
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });

  function answerOffer(restore, draft) {
    offering = false;
    offer.hidden = true;
    if (restore) {
      titleInput.value = draft.title;
      contentInput.value = draft.content;
      refreshPreview();
      autosaveSoon();
      if (compose.dataset.mode !== "preview") contentInput.focus();
    } else {
      dropDraft(account, noteId);
    }
    updateStatus();
    keepDraft();
  }

  part(view, "remove").addEventListener("click", async () => {
    const shown = displayTitle(titleInput.value);
    const confirmed = await confirmAction({
      title: "Remove this note?",
      text: `“${shown}” will be removed for good. This cannot be undone.`,
      confirmLabel: "Remove note",
      cancelLabel: "Keep it",
    });
    if (!confirmed || !context.isCurrent()) return;
    try {
      await api.removeNote(noteId);
      context.titles.delete(noteId);
      dropDraft(account, noteId);
      context.noteChanged({ id: noteId, removed: true });
      context.setDirtyCheck(null);
      context.flash(`Removed “${shown}”.`);
      context.go("#/notes");
    } catch (failure) {
      context.fail(failure, error);
    }
  });

  try {
    const [note, title, owner] = await Promise.all(
      [api.readNote(noteId), titleOf(context, noteId), storedAccount()]);
    if (!context.isCurrent()) return;
    account = owner;
    adopt({ title, content: note.content });
    form.dataset.noteId = String(noteId);
    form.hidden = false;
    setMode(compose.dataset.mode);
    const draft = readDraft(account, noteId);
    if (draft && same(draft, saved)) {
      dropDraft(account, noteId);
    } else if (draft) {
      offering = true;
      const when = new Date(draft.at).toLocaleString(undefined,
        { dateStyle: "medium", timeStyle: "short" });
      showText(part(view, "draft-text"),
        `You have unsaved changes to this note from ${when}: restore them, or discard them?`);
      part(view, "restore").addEventListener("click", () => answerOffer(true, draft));
      part(view, "discard").addEventListener("click", () => answerOffer(false, draft));
      offer.hidden = false;
    }
  } catch (failure) {
    context.fail(failure, error);
  }
}

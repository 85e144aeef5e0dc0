// One note: its title and content, saved with the button or Ctrl/Cmd+S, and its removal.
import { api } from "./api.js";
import { clear, cloneTemplate, confirmAction, part, showText } from "./dom.js";

async function titleOf(context, noteId) {
  if (!context.titles.has(noteId)) {
    for (const note of await api.listNotes()) context.titles.set(note.id, note.title);
  }
  return context.titles.get(noteId) ?? "";
}

export async function renderEditor(context, noteId) {
  const view = cloneTemplate("view-editor");
  const form = part(view, "form");
  const error = part(view, "error");
  const status = part(view, "status");
  const saveButton = part(view, "save");
  const titleInput = form.elements.title;
  const contentInput = form.elements.content;
  const onMac = /Mac|iPhone|iPad/.test(navigator.platform);
  showText(part(view, "shortcut"), onMac ? "or press ⌘S" : "or press Ctrl+S");
  context.show(view, "Edit note");

  let saved = null; // { title, content } as the server last confirmed them
  let saving = false;
  let savedAt = null;

  const isDirty = () =>
    saved !== null && (titleInput.value !== saved.title || contentInput.value !== saved.content);
  context.setDirtyCheck(isDirty);

  function updateStatus() {
    let text = "";
    if (isDirty()) {
      text = "Unsaved changes";
    } else if (savedAt) {
      text = `Saved at ${savedAt.toLocaleTimeString()}`;
    }
    if (status.textContent !== text) status.textContent = text;
  }

  async function save() {
    if (saved === null || saving) return;
    saving = true;
    saveButton.disabled = true;
    clear(error);
    const sent = { title: titleInput.value, content: contentInput.value };
    try {
      await api.editNote(noteId, sent.title, sent.content);
      if (!context.isCurrent()) return;
      saved = sent;
      savedAt = new Date();
      context.titles.set(noteId, sent.title);
      document.title = `${sent.title || "Untitled note"} – Quillmere`;
    } catch (failure) {
      context.fail(failure, error);
    } finally {
      saving = false;
      saveButton.disabled = false;
      updateStatus();
    }
  }

  const onKey = (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
      event.preventDefault();
      save();
    }
  };
  document.addEventListener("keydown", onKey);
  context.onLeave(() => document.removeEventListener("keydown", onKey));

  form.addEventListener("input", updateStatus);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });

  part(view, "remove").addEventListener("click", async () => {
    const shown = titleInput.value || "Untitled note";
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
      context.setDirtyCheck(null);
      context.flash(`Removed “${shown}”.`);
      context.go("#/notes");
    } catch (failure) {
      context.fail(failure, error);
    }
  });

  try {
    const [note, title] = await Promise.all([api.readNote(noteId), titleOf(context, noteId)]);
    if (!context.isCurrent()) return;
    titleInput.value = title;
    contentInput.value = note.content;
    saved = { title, content: note.content };
    document.title = `${title || "Untitled note"} – Quillmere`;
    form.hidden = false;
  } catch (failure) {
    context.fail(failure, error);
  }
}

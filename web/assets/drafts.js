// Unsaved text kept in this browser's own storage, per account and note, so that an ended
// session, a closed tab or a crash loses nothing. Drafts never leave the browser: the server
// only ever sees a note when it is saved.

const PREFIX = "quillmere.draft.";

function keyOf(account, noteId) {
  return `${PREFIX}${account}.${noteId}`;
}

// The draft of the note, { title, content, at (ms since the epoch) }, or null.
export function readDraft(account, noteId) {
  if (!account) return null;
  try {
    const draft = JSON.parse(localStorage.getItem(keyOf(account, noteId)));
    if (draft && typeof draft.title === "string" && typeof draft.content === "string" &&
        typeof draft.at === "number") {
      return draft;
    }
  } catch {
    // A draft that cannot be read is no draft.
  }
  return null;
}

export function writeDraft(account, noteId, title, content) {
  if (!account) return;
  try {
    localStorage.setItem(keyOf(account, noteId), JSON.stringify({ title, content, at: Date.now() }));
  } catch {
    // Storage full or refused: the text stays in the page, which still warns before leaving.
  }
}

// Forgets the draft; with `onlyIf` ({ title, content }), only when it holds exactly that, so a
// save in one tab does not drop the newer draft of another.
export function dropDraft(account, noteId, onlyIf = null) {
  if (!account) return;
  if (onlyIf) {
    const draft = readDraft(account, noteId);
    if (!draft || draft.title !== onlyIf.title || draft.content !== onlyIf.content) return;
  }
  localStorage.removeItem(keyOf(account, noteId));
}

export function dropAccountDrafts(account) {
  const prefix = `${PREFIX}${account}.`;
  for (let index = localStorage.length - 1; index >= 0; index -= 1) {
    const key = localStorage.key(index);
    if (key?.startsWith(prefix)) localStorage.removeItem(key);
  }
}

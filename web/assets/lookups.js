// Single notes found without reading the list of every title: the search, asked for a title
// as one quoted word, finds the note holding it through its index. The list of titles stays
// the answer where the search cannot give one (a title it cannot take, or one that changed).
import { api } from "./api.js";

// A title the search can look for as one word through its index: three characters or more
// (shorter words read every note), no double quote (it would end the word), within the
// query's length.
function searchable(title) {
  return title.length >= 3 && title.length <= 998 && !title.includes('"') &&
         title.trim() === title;
}

async function everyTitle(titles) {
  const notes = await api.listNotes();
  for (const note of notes) titles.set(note.id, note.title);
  return notes;
}

// The title of note `noteId` on the server now. `known`, the title it had, finds it again when
// the title (or the content) still holds it; the reply gives the title as it is stored, so a
// change of case or an added word shows. Otherwise, or with no `known`, every title is read.
// `titles` (id → title) learns what was read.
export async function currentTitle(titles, noteId, known) {
  if (typeof known === "string" && searchable(known)) {
    const [found] = await api.searchNotes(`"${known}"`, noteId + 1, 1);
    if (found?.id === noteId) {
      titles.set(noteId, found.title);
      return found.title;
    }
  }
  await everyTitle(titles);
  return titles.get(noteId) ?? "";
}

// The id of the newest note titled exactly `title` (the one just created: the reply to a
// creation names no id), or undefined.
export async function newestTitled(titles, title) {
  if (searchable(title)) {
    // The newest note overall holds the title if it is the one just made.
    const [found] = await api.searchNotes(`"${title}"`, undefined, 1);
    if (found?.title === title) {
      titles.set(found.id, title);
      return found.id;
    }
  }
  return (await everyTitle(titles)).find((note) => note.title === title)?.id;
}

// The list of notes, newest first, with a filter on titles and the creation of a note.
import { api } from "./api.js";
import { clear, cloneTemplate, part, plural, showText } from "./dom.js";

export async function renderNotes(context) {
  const view = cloneTemplate("view-notes");
  const create = part(view, "create");
  const error = part(view, "error");
  const filter = view.querySelector("#filter");
  const count = part(view, "count");
  const list = part(view, "list");
  showText(part(view, "notice"), context.takeFlash());
  context.show(view, "Notes");

  let items = []; // { key: lower-cased title, row: its list item }

  function applyFilter() {
    const typed = filter.value.trim();
    const needle = typed.toLocaleLowerCase();
    let shown = 0;
    for (const item of items) {
      const match = needle === "" || item.key.includes(needle);
      if (item.row.hidden === match) item.row.hidden = !match;
      if (match) shown += 1;
    }
    if (items.length === 0) {
      showText(count, "No notes yet. Give your first note a title above and press Create.");
    } else if (needle === "") {
      showText(count, `${plural(items.length, "note", "notes")}, newest first.`);
    } else {
      showText(count, `${shown.toLocaleString()} of ${plural(items.length, "note", "notes")} ` +
                      `match “${typed}”.`);
    }
  }

  function fill(notes) {
    context.titles.clear();
    const rows = document.createDocumentFragment();
    items = notes.map((note) => {
      context.titles.set(note.id, note.title);
      const link = document.createElement("a");
      link.href = `#/note/${note.id}`;
      if (note.title === "") {
        link.textContent = "Untitled note";
        link.className = "untitled";
      } else {
        link.textContent = note.title;
      }
      const row = document.createElement("li");
      row.append(link);
      rows.append(row);
      return { key: note.title.toLocaleLowerCase(), row };
    });
    list.replaceChildren(rows);
    applyFilter();
    performance.mark("quillmere:notes-listed");
  }

  filter.addEventListener("input", applyFilter);

  create.addEventListener("submit", async (event) => {
    event.preventDefault();
    clear(error);
    const title = create.elements.title.value;
    const button = create.querySelector("button[type=submit]");
    button.disabled = true;
    try {
      await api.newNote(title);
      // The reply names no id; the new note is the newest one with this title.
      const notes = await api.listNotes();
      if (!context.isCurrent()) return;
      const created = notes.find((note) => note.title === title);
      fill(notes);
      if (created) context.go(`#/note/${created.id}`);
    } catch (failure) {
      context.fail(failure, error);
    } finally {
      button.disabled = false;
    }
  });

  try {
    const notes = await api.listNotes();
    if (context.isCurrent()) fill(notes);
  } catch (failure) {
    clear(count);
    context.fail(failure, error);
  }
}

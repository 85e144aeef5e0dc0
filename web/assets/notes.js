// The list of notes, newest first, with a filter on titles and the creation of a note; the
// search of titles and contents above it (search.js).
import { api } from "./api.js";
import { clear, cloneTemplate, part, plural, showText } from "./dom.js";
import { setUpSearch } from "./search.js";

export async function renderNotes(context) {
  const view = cloneTemplate("view-notes");
  const create = part(view, "create");
  const error = part(view, "error");
  const filter = view.querySelector("#filter");
  const count = part(view, "count");
  const list = part(view, "list");
  showText(part(view, "notice"), context.takeFlash());
  context.show(view, "Notes");
  setUpSearch(view, context);

  // Long lists are shown a page at a time: the filter searches every title, and the page
  // holds the first matches, with a button for more.
  const PAGE = 250;
  const more = part(view, "more");
  let items = []; // { id, title, key: lower-cased title, row: its list item once made }
  let matches = [];
  let shown = 0;

  function rowOf(item) {
    if (!item.row) {
      const link = document.createElement("a");
      link.href = `#/note/${item.id}`;
      if (item.title === "") {
        link.textContent = "Untitled note";
        link.className = "untitled";
      } else {
        link.textContent = item.title;
      }
      item.row = document.createElement("li");
      item.row.append(link);
    }
    return item.row;
  }

  function describe(typed) {
    let text;
    if (items.length === 0) {
      text = "No notes yet. Give your first note a title above and press Create.";
    } else if (typed === "") {
      text = `${plural(items.length, "note", "notes")}, newest first.`;
    } else {
      text = `${matches.length.toLocaleString()} of ${plural(items.length, "note", "notes")} ` +
             `match “${typed}”.`;
    }
    if (shown < matches.length) text += ` Showing the first ${shown.toLocaleString()}.`;
    showText(count, text);
    const left = matches.length - shown;
    more.hidden = left <= 0;
    showText(more, `Show ${Math.min(left, PAGE).toLocaleString()} more`);
  }

  function applyFilter() {
    const typed = filter.value.trim();
    const needle = typed.toLocaleLowerCase();
    matches = needle === "" ? items : items.filter((item) => item.key.includes(needle));
    shown = Math.min(PAGE, matches.length);
    list.replaceChildren(...matches.slice(0, shown).map(rowOf));
    describe(typed);
  }

  function showMore() {
    const next = matches.slice(shown, shown + PAGE).map(rowOf);
    list.append(...next);
    shown += next.length;
    describe(filter.value.trim());
    next[0]?.querySelector("a").focus();
  }

  function fill(notes) {
    context.titles.clear();
    items = notes.map((note) => {
      context.titles.set(note.id, note.title);
      return { id: note.id, title: note.title, key: note.title.toLocaleLowerCase(), row: null };
    });
    applyFilter();
    performance.mark("quillmere:notes-listed");
  }

  more.addEventListener("click", showMore);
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

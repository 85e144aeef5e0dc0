// The list of notes: each row with its title, when it was last edited and the start of its
// content, sorted by last edit, creation or title, with a filter on titles and the creation of
// a note; the search of titles and contents above it (search.js). It lives in the list pane of
// the workspace, beside the open note on a wide screen.
import { api } from "./api.js";
import { clear, cloneTemplate, describeTime, displayTitle, element, part, plural, previewOf,
  showText } from "./dom.js";
import { setUpSearch } from "./search.js";

// Rows put in the page at a time; the filter and the sort always cover every note.
const PAGE = 250;
// Notes asked of the server per request while the list loads.
const FETCH = 500;
const SORT_KEY = "quillmere.sort";

const ORDERS = {
  edited: { words: "last edited first" },
  created: { words: "newest first" },
  title: { words: "by title" },
};

// Only A to Z lowered, as the server orders titles.
const lowerAscii = (text) => text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());
const descending = (a, b) => (a < b ? 1 : a > b ? -1 : 0);

// The order of the server's summaries, so that rows sorted here agree with its pages.
function comparator(order) {
  if (order === "title") {
    return (a, b) => -descending(a.sortTitle, b.sortTitle) || b.id - a.id;
  }
  return (a, b) => descending(a[order], b[order]) || b.id - a.id;
}

function storedOrder() {
  const order = localStorage.getItem(SORT_KEY);
  return Object.hasOwn(ORDERS, order) ? order : "edited";
}

export function renderNotes(context) {
  const view = cloneTemplate("view-notes");
  const create = part(view, "create");
  const error = part(view, "error");
  const filter = view.querySelector("#filter");
  const sort = part(view, "sort");
  const count = part(view, "count");
  const list = part(view, "list");
  const more = part(view, "more");
  const notice = part(view, "notice");
  showText(notice, context.takeFlash());
  context.show(view, "Notes");
  setUpSearch(view, context);

  let order = storedOrder();
  sort.value = order;
  let items = []; // { id, title, created, edited, preview, sortTitle, row: its item once made }
  let matches = [];
  let shown = 0;
  let loading = true;
  let openId = null;

  function item(note) {
    return {
      id: note.id,
      title: note.title,
      created: note.created,
      edited: note.edited,
      preview: note.preview,
      sortTitle: lowerAscii(note.title),
      key: note.title.toLocaleLowerCase(),
      row: null,
    };
  }

  function rowOf(entry) {
    if (!entry.row) {
      const link = element("a", { text: displayTitle(entry.title),
        attributes: { href: `#/note/${entry.id}` } });
      if (entry.title.trim() === "") link.className = "untitled";
      if (entry.id === openId) link.setAttribute("aria-current", "page");
      entry.row = element("li", {}, link);
      const time = describeTime(entry.edited);
      if (time) {
        entry.row.append(
          element("span", { className: "when", text: time.relative,
            attributes: { title: `Edited ${time.full}`, "aria-hidden": "true" } }),
          element("span", { className: "visually-hidden", text: `, edited ${time.full}` }));
      }
      if (entry.preview) entry.row.append(element("span", { className: "preview", text: entry.preview }));
    }
    return entry.row;
  }

  function describe(typed) {
    let text;
    if (items.length === 0 && !loading) {
      text = "No notes yet. Give your first note a title above and press Create.";
    } else if (typed === "") {
      text = `${plural(items.length, "note", "notes")}, ${ORDERS[order].words}.`;
    } else {
      text = `${matches.length.toLocaleString()} of ${plural(items.length, "note", "notes")} ` +
             `match “${typed}”.`;
    }
    if (shown < matches.length) text += ` Showing the first ${shown.toLocaleString()}.`;
    if (loading) text = `Loading notes… ${text}`;
    showText(count, text);
    const left = matches.length - shown;
    more.hidden = left <= 0;
    showText(more, `Show ${Math.min(left, PAGE).toLocaleString()} more`);
  }

  // Matches the filter again and puts the first `atLeast` of them in the page.
  function applyFilter(atLeast = PAGE) {
    const typed = filter.value.trim();
    const needle = typed.toLocaleLowerCase();
    matches = needle === "" ? items : items.filter((entry) => entry.key.includes(needle));
    shown = Math.min(Math.max(atLeast, PAGE), matches.length);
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

  function setOrder(next) {
    order = next;
    localStorage.setItem(SORT_KEY, order);
    list.setAttribute("aria-label", `Notes, ${ORDERS[order].words}`);
    items.sort(comparator(order));
    applyFilter(shown);
  }

  more.addEventListener("click", showMore);
  filter.addEventListener("input", () => applyFilter());
  sort.addEventListener("change", () => setOrder(sort.value));
  list.setAttribute("aria-label", `Notes, ${ORDERS[order].words}`);

  create.addEventListener("submit", async (event) => {
    event.preventDefault();
    clear(error, notice);
    const title = create.elements.title.value;
    const button = create.querySelector("button[type=submit]");
    button.disabled = true;
    try {
      await api.newNote(title);
      // The reply names no id; the new note is the newest one with this title.
      const notes = await api.listNotes();
      if (!context.isCurrent()) return;
      const created = notes.find((note) => note.title === title);
      if (created) {
        const now = String(Math.floor(Date.now() / 1000));
        noteChanged({ id: created.id, title, content: "", created: now, edited: now });
        create.reset();
        context.go(`#/note/${created.id}`);
      }
    } catch (failure) {
      context.fail(failure, error);
    } finally {
      button.disabled = false;
    }
  });

  // A note saved, created or removed elsewhere in the page.
  function noteChanged({ id, title, content, created, edited, removed = false }) {
    const index = items.findIndex((entry) => entry.id === id);
    const old = index >= 0 ? items[index] : null;
    if (old) items.splice(index, 1);
    if (removed) {
      context.titles.delete(id);
    } else {
      context.titles.set(id, title);
      items.push(item({ id, title, preview: previewOf(content ?? ""),
        created: created ?? old?.created ?? edited, edited }));
      items.sort(comparator(order));
    }
    applyFilter(shown);
  }

  // The row of the open note is marked, and kept in sight.
  function markOpen(noteId) {
    openId = noteId;
    for (const link of list.querySelectorAll("a[aria-current]")) link.removeAttribute("aria-current");
    const open = items.find((entry) => entry.id === noteId)?.row?.querySelector("a");
    open?.setAttribute("aria-current", "page");
  }

  // Every note, a page of the server's at a time; the first page is in the list at once.
  async function load() {
    const loaded = [];
    const loadedIn = order;
    let cursor = "";
    do {
      const page = await api.noteSummaries(loadedIn, FETCH, cursor);
      if (!context.isCurrent()) return false;
      for (const note of page.notes) {
        context.titles.set(note.id, note.title);
        loaded.push(item(note));
      }
      cursor = page.next ?? "";
      loading = cursor !== "";
      items = loaded.slice();
      if (loadedIn !== order) items.sort(comparator(order));
      if (filter.value.trim() === "" && loadedIn === order && shown > 0 &&
          list.childElementCount === shown) {
        // A later page only adds rows after those in the page: they stay as they are.
        matches = items;
        describe("");
      } else {
        applyFilter(shown);
      }
      if (loaded.length <= FETCH) performance.mark("quillmere:notes-listed");
    } while (cursor);
    performance.mark("quillmere:notes-loaded");
    return true;
  }

  const ready = load().catch((failure) => {
    clear(count);
    context.fail(failure, error);
    return false;
  });

  return {
    view,
    ready,
    noteChanged,
    markOpen,
    showNotice(message) {
      showText(notice, message);
    },
    clearNotice() {
      clear(notice);
    },
    // The list as it stands, and the same again later (see app.js).
    memory: () => ({ filter: filter.value, shown, order }),
    async restore(memory) {
      if (!(await ready) || !context.isCurrent()) return;
      filter.value = memory.filter;
      applyFilter(memory.shown);
    },
    focusSearch() {
      view.querySelector("#search").focus();
    },
    focusNewTitle() {
      create.elements.title.focus();
    },
    focusRow(noteId) {
      items.find((entry) => entry.id === noteId)?.row?.querySelector("a")
        ?.focus({ preventScroll: true });
    },
  };
}

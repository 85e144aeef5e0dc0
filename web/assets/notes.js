// The list of notes: each row with its title, when it was last edited and the start of its
// content, sorted by last edit, creation or title, with a filter and the creation of a note;
// the search of titles and contents above it (search.js). It lives in the list pane of the
// workspace, beside the open note on a wide screen.
//
// An account of up to WHOLE_UP_TO notes is read whole, a page of the server's at a time, and
// sorted and filtered (on titles) here, with no request. A larger one is listed a window at a
// time: its first page in the order chosen, later pages as "Show more" reaches them, a new
// order read anew from the server, and the filter asked of the server's search (titles and
// contents), so that the page never holds or asks for every note.
import { api } from "./api.js";
import { clear, cloneTemplate, describeTime, displayTitle, element, part, plural, previewOf,
  showText } from "./dom.js";
import { latestAsker } from "./latest.js";
import { newestTitled } from "./lookups.js";
import { markedSnippet, setUpSearch } from "./search.js";

// Rows put in the page at a time.
const PAGE = 250;
// Notes asked of the server per request.
const FETCH = 500;
// The most notes an account may hold for the page to read them all.
const WHOLE_UP_TO = 2000;
// Matches asked of the search per request, for the filter of a large account.
const FOUND = 100;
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

// The filter as a query of the search: the typed text as one word (a substring, as the filter
// of a small account matches), unless it quotes words itself.
const filterQuery = (typed) => (typed.includes('"') ? typed : `"${typed}"`);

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
  // { id, title, created, edited, preview, sortTitle, key, row: its item once made }: every
  // note, or in a window the first ones in the order
  let items = [];
  let matches = []; // the entries the list shows, of items or of found
  let shown = 0;
  let loading = true;
  let openId = null;

  // A large account's window: its notes in all, the cursor of its next page (null: no more),
  // and the filter's matches from the search.
  let windowed = false;
  let total = 0;
  let cursor = null;
  let held = new Set(); // the ids in items, so that a page never brings a note twice
  let windowNumber = 0; // counts new windows (orders): a page for an old one is dropped
  let filling = Promise.resolve();
  let found = []; // { id, title, snippet, matches, row }
  let foundFor = ""; // the typed text of the matches in found
  let foundMore = false;
  let filterNumber = 0; // counts filter texts: a reply for an old one is dropped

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
      if (entry.snippet !== undefined) {
        // A match of the search: where the filter's text is in the note.
        if (entry.snippet) entry.row.append(markedSnippet(entry.snippet, entry.matches));
        return entry.row;
      }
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

  const noteTotal = () => (windowed ? total : items.length);

  function describe(typed) {
    let text;
    if (noteTotal() === 0 && !loading) {
      text = "No notes yet. Give your first note a title above and press Create.";
    } else if (typed === "") {
      text = `${plural(noteTotal(), "note", "notes")}, ${ORDERS[order].words}.`;
    } else if (!windowed) {
      text = `${matches.length.toLocaleString()} of ${plural(items.length, "note", "notes")} ` +
             `match “${typed}”.`;
    } else {
      text = `${foundMore ? "At least " : ""}${matches.length.toLocaleString()} of ` +
             `${plural(total, "note", "notes")} match “${typed}” in the title or content, ` +
             "newest first.";
    }
    // A window that has read its last page knows every note it can show.
    const left = (windowed && typed === "" && cursor !== null ? total : matches.length) - shown;
    if (left > 0) text += ` Showing the first ${shown.toLocaleString()}.`;
    if (loading) text = `Loading notes… ${text}`;
    showText(count, text);
    if (windowed && typed !== "") {
      more.hidden = !foundMore;
      showText(more, "Show more matches");
    } else {
      more.hidden = left <= 0;
      showText(more, `Show ${Math.min(left, PAGE).toLocaleString()} more`);
    }
  }

  // Puts the first `atLeast` of the matches in the page: in a small account it matches the
  // filter again first; in a window, those of the window or of the search.
  function applyFilter(atLeast = PAGE) {
    const typed = filter.value.trim();
    if (windowed) {
      matches = typed === "" ? items : found;
    } else {
      const needle = typed.toLocaleLowerCase();
      matches = needle === "" ? items : items.filter((entry) => entry.key.includes(needle));
    }
    shown = windowed && typed !== "" ? matches.length
      : Math.min(Math.max(atLeast, PAGE), matches.length);
    list.replaceChildren(...matches.slice(0, shown).map(rowOf));
    describe(typed);
  }

  function busy(on) {
    if (on) {
      list.setAttribute("aria-busy", "true");
    } else {
      list.removeAttribute("aria-busy");
    }
    more.disabled = on;
  }

  function addNotes(notes) {
    for (const note of notes) {
      context.titles.set(note.id, note.title);
      if (held.has(note.id)) continue;
      held.add(note.id);
      items.push(item(note));
    }
  }

  // Reads pages of the window until it holds `want` notes or all; false when the window was
  // replaced meanwhile. One reading at a time.
  function fillWindow(want) {
    const number = windowNumber;
    // A reading that failed (and was reported) leaves the next one to try again.
    filling = filling.catch(() => {}).then(async () => {
      while (number === windowNumber && items.length < want && cursor !== null) {
        const page = await api.noteSummaries(order, FETCH, cursor);
        if (number !== windowNumber || !context.isCurrent()) return;
        addNotes(page.notes);
        cursor = page.next ?? null;
      }
    });
    return filling.then(() => number === windowNumber && context.isCurrent());
  }

  // The window in the order chosen, read anew, holding at least `want` notes.
  async function newWindow(atLeast) {
    const want = Math.max(atLeast, PAGE);
    windowNumber += 1;
    items = [];
    held = new Set();
    cursor = "";
    busy(true);
    try {
      if (!(await fillWindow(want))) return;
      if (filter.value.trim() === "") applyFilter(want);
    } catch (failure) {
      context.fail(failure, error);
    } finally {
      busy(false);
    }
  }

  // The matches of the filter's text from the search: the first page, or with `next` the one
  // after those in found.
  async function askFound(typed, { next = false, stale = () => false } = {}) {
    const number = next ? filterNumber : ++filterNumber;
    const before = next && found.length > 0 ? found[found.length - 1].id : undefined;
    busy(true);
    try {
      const page = await api.searchNotes(filterQuery(typed), before, FOUND);
      if (number !== filterNumber || stale() || !context.isCurrent()) return false;
      const entries = page.map((result) => {
        context.titles.set(result.id, result.title);
        return { id: result.id, title: result.title, snippet: result.snippet,
                 matches: result.matches, row: null };
      });
      found = next ? found.concat(entries) : entries;
      foundFor = typed;
      foundMore = page.length === FOUND;
      return true;
    } catch (failure) {
      if (number === filterNumber && context.isCurrent()) context.fail(failure, error);
      return false;
    } finally {
      if (number === filterNumber) busy(false);
    }
  }

  const filterAsker = latestAsker(async (typed, stale) => {
    if (await askFound(typed, { stale })) applyFilter();
  });

  async function showMore() {
    const typed = filter.value.trim();
    let next;
    if (windowed && typed !== "") {
      const before = found.length;
      if (typed !== foundFor || !(await askFound(typed, { next: true }))) return;
      applyFilter();
      next = found.slice(before).map(rowOf);
    } else {
      if (windowed) {
        busy(true);
        try {
          if (!(await fillWindow(shown + PAGE))) return;
        } catch (failure) {
          context.fail(failure, error);
          return;
        } finally {
          busy(false);
        }
        if (filter.value.trim() !== "") return;
        matches = items;
      }
      next = matches.slice(shown, shown + PAGE).map(rowOf);
      list.append(...next);
      shown += next.length;
      describe(typed);
    }
    next[0]?.querySelector("a").focus();
  }

  function onFilter() {
    const typed = filter.value.trim();
    if (!windowed) {
      applyFilter();
      return;
    }
    if (typed === "") {
      filterAsker.cancel();
      filterNumber += 1;
      busy(false);
      applyFilter();
    } else {
      filterAsker.ask(typed);
    }
  }

  function setOrder(next) {
    order = next;
    localStorage.setItem(SORT_KEY, order);
    list.setAttribute("aria-label", `Notes, ${ORDERS[order].words}`);
    if (windowed) {
      newWindow(shown);
      return;
    }
    items.sort(comparator(order));
    applyFilter(shown);
  }

  more.addEventListener("click", showMore);
  filter.addEventListener("input", onFilter);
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
      const id = await newestTitled(context.titles, title);
      if (!context.isCurrent()) return;
      if (id !== undefined) {
        const now = String(Math.floor(Date.now() / 1000));
        noteChanged({ id, title, content: "", created: now, edited: now });
        create.reset();
        context.go(`#/note/${id}`);
      }
    } catch (failure) {
      context.fail(failure, error);
    } finally {
      button.disabled = false;
    }
  });

  // A note saved, created (`created` given for a note new to the list) or removed elsewhere
  // in the page.
  function noteChanged({ id, title, content, created, edited, removed = false }) {
    const index = items.findIndex((entry) => entry.id === id);
    const old = index >= 0 ? items[index] : null;
    if (old) {
      items.splice(index, 1);
      held.delete(id);
    }
    const match = found.findIndex((entry) => entry.id === id);
    if (removed) {
      context.titles.delete(id);
      if (windowed) total -= 1;
      if (match >= 0) found.splice(match, 1);
    } else {
      context.titles.set(id, title);
      if (windowed && !old && created !== undefined) total += 1;
      const entry = item({ id, title, preview: previewOf(content ?? ""),
        created: created ?? old?.created ?? edited, edited });
      const sorted = comparator(order);
      // In a window a note that sorts beyond its last one comes with a later page.
      if (!windowed || cursor === null || items.length === 0 ||
          sorted(entry, items[items.length - 1]) < 0) {
        items.push(entry);
        held.add(id);
        items.sort(sorted);
      }
      if (match >= 0) found[match] = { ...found[match], title, row: null };
    }
    applyFilter(shown);
  }

  // The entry of a note as the list shows it (a window's filter shows matches of the search).
  const entryOf = (noteId) => matches.find((entry) => entry.id === noteId);

  // The row of the open note is marked, and kept in sight.
  function markOpen(noteId) {
    openId = noteId;
    for (const link of list.querySelectorAll("a[aria-current]")) link.removeAttribute("aria-current");
    const open = entryOf(noteId)?.row?.querySelector("a");
    open?.setAttribute("aria-current", "page");
  }

  // The notes, a page of the server's at a time; the first page is in the list at once. An
  // account larger than WHOLE_UP_TO stops there, as a window.
  async function load() {
    const loaded = [];
    const loadedIn = order;
    let next = "";
    do {
      const page = await api.noteSummaries(loadedIn, FETCH, next);
      if (!context.isCurrent()) return false;
      for (const note of page.notes) {
        context.titles.set(note.id, note.title);
        loaded.push(item(note));
      }
      next = page.next ?? "";
      loading = next !== "";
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
      if (loaded.length === FETCH && next !== "") {
        const info = await api.userInfo();
        if (!context.isCurrent()) return false;
        if (info.notecount > WHOLE_UP_TO) {
          windowed = true;
          total = info.notecount;
          held = new Set(items.map((entry) => entry.id));
          cursor = next;
          loading = false;
          filter.labels[0].textContent = "Filter titles and contents";
          if (loadedIn !== order) {
            // The order changed while the first page was read: the window is read anew.
            await newWindow(PAGE);
          } else if (filter.value.trim() !== "") {
            onFilter();
          } else {
            applyFilter(shown);
          }
          break;
        }
      }
    } while (next);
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
      const typed = memory.filter.trim();
      if (windowed && typed !== "") {
        if (!(await askFound(typed))) return;
        while (foundMore && found.length < memory.shown) {
          if (!(await askFound(typed, { next: true }))) return;
        }
      } else if (windowed) {
        busy(true);
        try {
          if (!(await fillWindow(memory.shown))) return;
        } finally {
          busy(false);
        }
      }
      applyFilter(memory.shown);
    },
    focusSearch() {
      view.querySelector("#search").focus();
    },
    focusNewTitle() {
      create.elements.title.focus();
    },
    focusRow(noteId) {
      entryOf(noteId)?.row?.querySelector("a")?.focus({ preventScroll: true });
    },
  };
}

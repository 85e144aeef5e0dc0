// The notes workspace: the list pane and the note pane. On a wide screen both show side by
// side; below about 800 px one at a time (the list, or the open note). The list stays in the
// page while notes open and close, so its filter, sort, pages and scroll stay as they were;
// leaving for another view keeps a memory of it to restore.
import { cloneTemplate, part } from "./dom.js";
import { renderNotes } from "./notes.js";
import { renderEditor } from "./editor.js";

let current = null; // { root, listPane, notePane, list, route, openId, scrollY }
let memory = null; // the list as it was when the workspace was last closed

const narrow = window.matchMedia("(max-width: 49.99rem)");

function headingLevel(heading, level) {
  if (heading.tagName === `H${level}`) return;
  const next = document.createElement(`h${level}`);
  for (const { name, value } of heading.attributes) next.setAttribute(name, value);
  next.textContent = heading.textContent;
  heading.replaceWith(next);
}

export function workspaceList() {
  return current?.list ?? null;
}

// Ends the workspace, remembering its list; with `forget`, remembering nothing (logout).
export function closeWorkspace({ forget = false } = {}) {
  if (current && !forget) {
    memory = {
      ...current.list.memory(),
      scrollY: current.route === "notes" ? window.scrollY : current.scrollY,
      listScroll: current.listPane.scrollTop,
      opened: current.openId,
    };
  }
  if (forget) memory = null;
  current = null;
  document.getElementById("main").classList.remove("wide");
}

// Shows the list (noteId null) or a note with the list beside it. `makeContext(options)`
// gives a view context: `pane` to show it in, `isCurrent` to judge its replies by.
export function renderWorkspace(main, makeContext, noteId) {
  let fresh = false;
  if (!current || !main.contains(current.root)) {
    const root = cloneTemplate("view-workspace");
    main.replaceChildren(root);
    main.classList.add("wide");
    const made = {
      root,
      listPane: part(root, "list-pane"),
      notePane: part(root, "note-pane"),
      route: null,
      openId: null,
      scrollY: 0,
    };
    current = made;
    made.list = renderNotes(makeContext({ pane: made.listPane, isCurrent: () => current === made,
      focus: false }));
    fresh = true;
  }
  const ws = current;
  const previous = ws.route;
  // Read before the list gives way to the note (on a narrow screen the page gets shorter).
  if (previous === "notes" && noteId !== null) ws.scrollY = window.scrollY;
  const wasOpen = ws.openId;
  ws.route = noteId === null ? "notes" : "editor";
  ws.root.dataset.route = ws.route;
  headingLevel(ws.listPane.querySelector("#notes-heading"), noteId === null ? 1 : 2);

  if (noteId === null) {
    ws.openId = null;
    ws.list.markOpen(null);
    ws.notePane.replaceChildren(cloneTemplate("view-no-note"));
    const context = makeContext({ pane: null });
    const flash = context.takeFlash();
    if (flash) ws.list.showNotice(flash);
    document.title = "Notes – Quillmere";
    if (fresh && memory) {
      const remembered = memory;
      memory = null;
      ws.list.restore(remembered).then(() => {
        if (current !== ws || ws.route !== "notes") return;
        ws.listPane.scrollTop = remembered.listScroll;
        window.scrollTo(0, remembered.scrollY);
        if (remembered.opened !== null) ws.list.focusRow(remembered.opened);
      });
      ws.listPane.querySelector("#notes-heading").focus();
    } else if (previous === "editor" && wasOpen !== null) {
      // Back from a note: the list where it was, the focus on the note's row.
      if (narrow.matches) window.scrollTo(0, ws.scrollY);
      ws.list.focusRow(wasOpen);
      if (!ws.listPane.contains(document.activeElement)) {
        ws.listPane.querySelector("#notes-heading").focus();
      }
    } else {
      ws.listPane.querySelector("#notes-heading").focus();
    }
    return;
  }

  if (fresh) memory = null;
  ws.openId = noteId;
  ws.list.markOpen(noteId);
  ws.list.clearNotice();
  renderEditor(makeContext({ pane: ws.notePane }), noteId);
}

// The search above the list: titles and contents searched on the server as the person types,
// each result with its title and a snippet whose matches are marked. Everything from the
// server reaches the page as text nodes; the marks are elements made here.
import { api } from "./api.js";
import { element, part, showText } from "./dom.js";
import { latestAsker } from "./latest.js";

// The snippet as text with each [start, length] (UTF-16 units, as strings index) marked.
export function markedSnippet(snippet, matches) {
  const nodes = [];
  let at = 0;
  for (const [start, length] of matches) {
    if (start < at || start + length > snippet.length) continue;
    if (start > at) nodes.push(snippet.slice(at, start));
    nodes.push(element("mark", { text: snippet.slice(start, start + length) }));
    at = start + length;
  }
  if (at < snippet.length) nodes.push(snippet.slice(at));
  return element("span", { className: "snippet" }, ...nodes);
}

function resultRow(result) {
  const title =
    result.title === ""
      ? element("span", { className: "untitled", text: "Untitled note" })
      : element("strong", { text: result.title });
  const link = element("a", { attributes: { href: `#/note/${result.id}` } }, title,
                       markedSnippet(result.snippet, result.matches));
  return element("li", {}, link);
}

export function setUpSearch(view, context) {
  const form = part(view, "search");
  const input = form.elements.query;
  const status = part(view, "search-status");
  const results = part(view, "results");
  const more = part(view, "search-more");
  const hint = status.textContent;
  let asked = 0; // the number of the latest search, so that late replies are dropped
  let query = ""; // the text of the results shown
  let lowest; // the lowest id shown, for the next page

  async function run(next, text = query, stale = () => false) {
    const mine = ++asked;
    more.disabled = true;
    results.setAttribute("aria-busy", "true");
    try {
      const found = await api.searchNotes(text, next ? lowest : undefined);
      if (mine !== asked || stale() || !context.isCurrent()) return;
      query = text;
      for (const result of found) context.titles.set(result.id, result.title);
      const rows = found.map(resultRow);
      if (next) {
        results.append(...rows);
        rows[0]?.querySelector("a").focus();
      } else {
        results.replaceChildren(...rows);
      }
      if (found.length > 0) lowest = found[found.length - 1].id;
      const shown = results.children.length;
      results.hidden = shown === 0;
      // A full page may have more after it.
      more.hidden = found.length < 20;
      more.disabled = false;
      showText(status, shown === 0 ? `No notes match “${query}”.`
                                   : `${shown.toLocaleString()} ${shown === 1 ? "note matches"
                                                                              : "notes match"} ` +
                                     `“${query}”, newest first.`);
    } catch (failure) {
      if (mine !== asked || stale() || !context.isCurrent()) return;
      more.hidden = true;
      context.fail(failure, status);
    } finally {
      if (mine === asked) results.removeAttribute("aria-busy");
    }
  }
  // As the person types: the latest text, one search at a time (latest.js).
  const asker = latestAsker((text, stale) => run(false, text, stale));

  function reset() {
    asker.cancel();
    ++asked;
    query = "";
    results.replaceChildren();
    results.hidden = true;
    results.removeAttribute("aria-busy");
    more.hidden = true;
    showText(status, hint);
  }

  input.addEventListener("input", () => {
    const typed = input.value.trim();
    if (typed === "") {
      reset();
      return;
    }
    asker.ask(typed);
  });
  // Enter searches at once, or opens the first result once it is there.
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const typed = input.value.trim();
    if (typed === "") return;
    const first = results.querySelector("a");
    if (typed === query && first && !results.hasAttribute("aria-busy")) {
      context.go(first.getAttribute("href"));
      return;
    }
    asker.ask(typed, { now: true });
  });
  more.addEventListener("click", () => run(true));

  // "/" anywhere but in a field focuses the search.
  function onKey(event) {
    if (!view.isConnected) {
      document.removeEventListener("keydown", onKey);
      return;
    }
    if (event.key !== "/" || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    if (target instanceof HTMLElement && target.closest("input, textarea, select, [contenteditable]")) {
      return;
    }
    event.preventDefault();
    input.focus();
  }
  document.addEventListener("keydown", onKey);
}

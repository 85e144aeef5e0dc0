// The preview of a note as Markdown (CommonMark, with tables and task lists), made with the
// markdown-it library vendored in vendor/ (its version and license beside it). It is loaded
// the first time a preview is shown, so the login and the list never wait for it.
//
// Safe by construction: raw HTML in a note stays text, images are not made (they would load
// from wherever the note points), links go only to http, https and mailto addresses and open
// in a new tab, and table alignment comes as classes (the page's policy allows no inline
// style). Task boxes show their state and cannot be changed here.

let made = null;

const SAFE_LINK = /^(https?:|mailto:)/i;

// "[ ] " or "[x] " at the start of a list item's text: a task box.
function taskLists(md) {
  md.core.ruler.after("inline", "task_lists", (state) => {
    const tokens = state.tokens;
    for (let i = 2; i < tokens.length; i += 1) {
      const inline = tokens[i];
      if (inline.type !== "inline" || tokens[i - 1].type !== "paragraph_open" ||
          tokens[i - 2].type !== "list_item_open") {
        continue;
      }
      const first = inline.children[0];
      const marker = first?.type === "text" ? /^\[([ xX])\][ \t]/.exec(first.content) : null;
      if (!marker) continue;
      first.content = first.content.slice(marker[0].length);
      const box = new state.Token("task_box", "input", 0);
      box.meta = { checked: marker[1] !== " ",
        label: inline.content.slice(marker[0].length).trim() };
      inline.children.unshift(box);
      tokens[i - 2].attrJoin("class", "task");
    }
  });
  md.renderer.rules.task_box = (tokens, index) => {
    const { checked, label } = tokens[index].meta;
    return `<input type="checkbox" disabled${checked ? " checked" : ""} ` +
      `aria-label="${md.utils.escapeHtml(`${checked ? "Done" : "To do"}: ${label}`)}"> `;
  };
}

function build(markdownit) {
  const md = markdownit({ html: false, breaks: true, linkify: false, typographer: false });
  md.disable("image");
  md.validateLink = (url) => SAFE_LINK.test(url.trim());
  const renderToken = (tokens, index, options, env, self) => self.renderToken(tokens, index, options);
  const linkOpen = md.renderer.rules.link_open ?? renderToken;
  md.renderer.rules.link_open = (tokens, index, options, env, self) => {
    tokens[index].attrSet("target", "_blank");
    tokens[index].attrSet("rel", "noopener noreferrer");
    return linkOpen(tokens, index, options, env, self);
  };
  const cell = (tokens, index, options, env, self) => {
    const token = tokens[index];
    const align = /^text-align:(left|right|center)$/.exec(token.attrGet("style") ?? "");
    token.attrs = (token.attrs ?? []).filter(([name]) => name !== "style");
    if (align) token.attrJoin("class", `align-${align[1]}`);
    return self.renderToken(tokens, index, options);
  };
  md.renderer.rules.th_open = cell;
  md.renderer.rules.td_open = cell;
  taskLists(md);
  return md;
}

async function renderer() {
  if (!made) {
    made = import("./vendor/markdown-it.umd.min.js").then(() => build(globalThis.markdownit));
  }
  return made;
}

// Puts the text, rendered, into `target` (its children replaced).
export async function renderMarkdown(text, target) {
  const md = await renderer();
  const template = document.createElement("template");
  template.innerHTML = md.render(text);
  target.replaceChildren(template.content);
}

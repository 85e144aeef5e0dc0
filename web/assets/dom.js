// Small helpers for building views. Text from the server or the user only ever reaches the
// page as text (textContent, value), never as markup.

export function cloneTemplate(id) {
  return document.getElementById(id).content.firstElementChild.cloneNode(true);
}

export function part(root, name) {
  return root.querySelector(`[data-part="${name}"]`);
}

export function element(tag, { className, text, attributes } = {}, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  for (const [name, value] of Object.entries(attributes ?? {})) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

// The clearer words for the server's refusals, keyed by its own text.
const EXPLANATIONS = {
  "Username is taken": "That username is already taken. Choose another one.",
  "Invalid username or password":
    "A username is 1 to 20 letters (a to z, A to Z) and digits, with no spaces or other " +
    "signs, and a password cannot be empty.",
  "User does not exist": "No account has that username. Check the spelling, or create an account.",
  "Incorrect password": "That password is not right for this account.",
  "Storage limit reached":
    "Your storage is full, so no note can be created. Remove or shorten notes to make room.",
  "Note not found": "This note does not exist any more. It may have been removed elsewhere.",
  "Note does not belong to user": "This note belongs to another account.",
};

// A failure of the server itself (a 5xx, its database down, say): not a verdict on what was
// sent, so the session and whatever the view holds stay, and trying again later may work.
const SERVER_PROBLEM =
  "The server has a problem and could not do this just now. Nothing you entered here is " +
  "lost, and you stay logged in: try again in a moment.";

// Shows a failure: a sentence of our own where we have one, and always the server's text.
export function showError(target, error, explanation) {
  const serverText = error?.serverText ?? String(error?.message ?? error);
  const own =
    explanation ?? EXPLANATIONS[serverText] ?? (error?.status >= 500 ? SERVER_PROBLEM : undefined);
  target.replaceChildren();
  if (own) {
    target.append(own);
    target.append(element("span", { className: "server-said", text: `Server: ${serverText}` }));
  } else {
    target.append(serverText);
  }
}

// When the browser's own checks (a required field left empty, say) stop a form from being
// sent, the form's error area says so too: the browser's bubble is easy to miss and not
// every screen reader announces it. Each field's label comes with the browser's reason.
export function explainInvalid(form, target) {
  // `invalid` does not bubble, so the form hears it in the capture phase.
  form.addEventListener("invalid", () => {
    const reasons = [...form.elements]
      .filter((field) => field.willValidate && !field.validity.valid)
      .map((field) => `${field.labels?.[0]?.textContent.trim() || field.name}: ` +
                      field.validationMessage);
    showText(target, `Not sent. ${reasons.join(" ")}`);
  }, true);
}

export function showText(target, text) {
  target.textContent = text;
}

export function clear(...targets) {
  for (const target of targets) target.replaceChildren();
}

// The name a note goes by: a title of only white space reads as no title.
export function displayTitle(title) {
  return title.trim() === "" ? "Untitled note" : title;
}

// What a list shows of a note's content: runs of white space folded, at most 160 characters,
// as the server's summaries give it.
export function previewOf(content) {
  return Array.from(content.replace(/[ \t\n\r\f\v]+/g, " ").trim()).slice(0, 160).join("")
    .trimEnd();
}

const TIME_UNITS = [
  ["year", 365 * 86_400_000],
  ["month", 30 * 86_400_000],
  ["week", 7 * 86_400_000],
  ["day", 86_400_000],
  ["hour", 3_600_000],
  ["minute", 60_000],
];

// "3 minutes ago" for a time in Unix seconds (as the server keeps times), with its full date;
// null for a time that is no number.
// Made once: a list formats thousands of times.
let fullDate = null;
let relativeWords = null;

export function describeTime(seconds, now = Date.now()) {
  const at = Number(seconds) * 1000;
  if (!Number.isFinite(at) || String(seconds).trim() === "") return null;
  fullDate ??= new Intl.DateTimeFormat(undefined, { dateStyle: "long", timeStyle: "short" });
  relativeWords ??= new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
  const full = fullDate.format(at);
  const elapsed = at - now;
  for (const [unit, size] of TIME_UNITS) {
    if (Math.abs(elapsed) >= size) {
      return { relative: relativeWords.format(Math.round(elapsed / size), unit), full };
    }
  }
  return { relative: "just now", full };
}

export function plural(count, one, many) {
  return `${count.toLocaleString()} ${count === 1 ? one : many}`;
}

// Asks before something that cannot be undone; resolves to true only when confirmed. With
// `typed`, the confirm button stays disabled until exactly that text has been typed.
export function confirmAction({ title, text, confirmLabel, cancelLabel = "Cancel", typed = null }) {
  const dialog = document.getElementById("confirm");
  const form = document.getElementById("confirm-form");
  const ok = document.getElementById("confirm-ok");
  const cancel = document.getElementById("confirm-cancel");
  const typedBox = document.getElementById("confirm-typed");
  const input = document.getElementById("confirm-input");
  document.getElementById("confirm-title").textContent = title;
  document.getElementById("confirm-text").textContent = text;
  ok.textContent = confirmLabel;
  cancel.textContent = cancelLabel;
  typedBox.hidden = typed === null;
  input.value = "";
  ok.disabled = typed !== null;
  if (typed !== null) {
    document.getElementById("confirm-label").textContent = `Type ${typed} to confirm`;
  }
  const opener = document.activeElement;

  return new Promise((resolve) => {
    const onInput = () => {
      ok.disabled = input.value !== typed;
    };
    const onSubmit = (event) => {
      event.preventDefault();
      if (!ok.disabled) dialog.close("ok");
    };
    const onCancel = () => dialog.close("cancel");
    const onClose = () => {
      input.removeEventListener("input", onInput);
      form.removeEventListener("submit", onSubmit);
      cancel.removeEventListener("click", onCancel);
      dialog.removeEventListener("close", onClose);
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
      resolve(dialog.returnValue === "ok");
    };
    input.addEventListener("input", onInput);
    form.addEventListener("submit", onSubmit);
    cancel.addEventListener("click", onCancel);
    dialog.addEventListener("close", onClose);
    dialog.returnValue = "";
    dialog.showModal();
    // The safe choice has the focus unless a name has to be typed first.
    (typed !== null ? input : cancel).focus();
  });
}

// Asks to pick one of `choices` ({ value, label, className }); resolves to the value picked,
// or null when the dialog is dismissed (Escape), which changes nothing.
export function chooseAction({ title, text, choices }) {
  const dialog = document.getElementById("choose");
  const buttons = document.getElementById("choose-buttons");
  document.getElementById("choose-title").textContent = title;
  document.getElementById("choose-text").textContent = text;
  const opener = document.activeElement;
  return new Promise((resolve) => {
    buttons.replaceChildren(...choices.map(({ value, label, className }) => {
      const button = element("button", { className, text: label, attributes: { type: "button" } });
      button.addEventListener("click", () => dialog.close(value));
      return button;
    }));
    dialog.addEventListener("close", () => {
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
      resolve(dialog.returnValue || null);
    }, { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    buttons.firstElementChild.focus();
  });
}

// Log in and sign up.
import { api } from "./api.js";
import { clear, cloneTemplate, explainInvalid, part, showText } from "./dom.js";

export function renderLogin(context) {
  const view = cloneTemplate("view-login");
  const form = part(view, "form");
  const error = part(view, "error");
  showText(part(view, "notice"), context.takeFlash());
  explainInvalid(form, error);
  context.show(view, "Log in");

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    clear(error);
    const button = form.querySelector("button[type=submit]");
    button.disabled = true;
    try {
      const username = form.elements.username.value;
      const reply = await api.login(username, form.elements.password.value);
      if (context.isCurrent()) context.loggedIn(reply.key, username);
    } catch (failure) {
      context.fail(failure, error);
      form.elements.password.select();
    } finally {
      button.disabled = false;
    }
  });
}

export function renderSignup(context) {
  const view = cloneTemplate("view-signup");
  const form = part(view, "form");
  const error = part(view, "error");
  explainInvalid(form, error);
  context.show(view, "Create an account");

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    clear(error);
    const { username, password, repeat } = form.elements;
    if (password.value !== repeat.value) {
      showText(error, "The two passwords differ. Type the same password twice.");
      repeat.select();
      return;
    }
    const button = form.querySelector("button[type=submit]");
    button.disabled = true;
    try {
      const reply = await api.signup(username.value, password.value);
      if (context.isCurrent()) context.loggedIn(reply.key, username.value);
    } catch (failure) {
      context.fail(failure, error);
      username.focus();
    } finally {
      button.disabled = false;
    }
  });
}

// The server's JSON API as this client uses it, and the session token this browser keeps.

const TOKEN_KEY = "quillmere.session";
// The account the token belongs to (its username in lower case, as usernames compare), which
// names the account's drafts.
const ACCOUNT_KEY = "quillmere.account";

// The client announces version 2.0 to the routes that tell client generations apart.
const CLIENT_VERSION = "200";

// A refusal or failure, carrying the server's own text when it sent one.
export class ApiError extends Error {
  constructor(status, serverText) {
    super(serverText);
    this.status = status;
    this.serverText = serverText;
  }
}

// The token no longer opens a session: it was ended elsewhere, or the account is gone.
export class SessionEndedError extends ApiError {}

export function storedToken() {
  return localStorage.getItem(TOKEN_KEY);
}

export function storeToken(token, username) {
  localStorage.setItem(TOKEN_KEY, token);
  localStorage.setItem(ACCOUNT_KEY, username.toLowerCase());
}

export function forgetToken() {
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(ACCOUNT_KEY);
}

// The account of the stored token; a session begun before accounts were recorded asks once.
export async function storedAccount() {
  const known = localStorage.getItem(ACCOUNT_KEY);
  if (known) return known;
  const info = await withSession("/api/userinfo");
  const account = info.username.toLowerCase();
  if (storedToken() !== null) localStorage.setItem(ACCOUNT_KEY, account);
  return account;
}

async function post(path, body, { versioned = false, asText = false } = {}) {
  const headers = { "Content-Type": "application/json" };
  if (versioned) headers["X-Quillmere-Version"] = CLIENT_VERSION;
  let response;
  try {
    response = await fetch(path, {
      method: "POST",
      headers,
      body: JSON.stringify(body),
      cache: "no-store",
      credentials: "omit",
    });
  } catch {
    throw new ApiError(0, "The server could not be reached. Check your connection and try again.");
  }
  const text = await response.text();
  if (!response.ok) {
    let message = `The server answered with status ${response.status}.`;
    try {
      const reply = JSON.parse(text);
      if (reply && typeof reply.error === "string") message = reply.error;
    } catch {
      // Not JSON: keep the status text.
    }
    if (response.status === 401 && message === "Invalid session") {
      throw new SessionEndedError(response.status, message);
    }
    throw new ApiError(response.status, message);
  }
  return asText ? text : JSON.parse(text);
}

function withSession(path, fields = {}, options = {}) {
  const secretKey = storedToken();
  if (!secretKey) return Promise.reject(new SessionEndedError(401, "Invalid session"));
  return post(path, { secretKey, ...fields }, options);
}

export const api = {
  // "nil" records no password for older clients; the account page can set one later.
  signup: (username, password) =>
    post("/api/signup", { username, password, legacyPassword: "nil" }, { versioned: true }),
  login: (username, password) =>
    post("/api/login", { username, password, passwordchange: "" }, { versioned: true }),
  setLegacyPassword: (legacyPassword) =>
    withSession("/api/v2/addlegacypassword", { legacyPassword }, { versioned: true }),
  changePassword: (newPassword) => withSession("/api/changepassword", { newPassword }),
  userInfo: () => withSession("/api/userinfo"),
  listNotes: () => withSession("/api/listnotes"),
  // `before`: the lowest id of the page before, for the next page; `limit`: 1 to 100 (20).
  searchNotes: (query, before, limit) =>
    withSession("/api/searchnotes", {
      query,
      ...(before === undefined ? {} : { before }),
      ...(limit === undefined ? {} : { limit }),
    }),
  readNote: (noteId) => withSession("/api/readnote", { noteId }),
  // A page of notes with times and previews; `cursor` "" for the first, then each reply's next.
  noteSummaries: (order, limit, cursor) =>
    withSession("/api/notes/summaries", { order, limit, cursor }),
  newNote: (noteName) => withSession("/api/newnote", { noteName }),
  editNote: (noteId, title, content) => withSession("/api/editnote", { noteId, title, content }),
  removeNote: (noteId) => withSession("/api/removenote", { noteId }),
  // The export's text as the server sent it, so that importing it gives the same notes.
  exportNotes: () => withSession("/api/exportnotes", {}, { asText: true }),
  importNotes: (notesText) => withSession("/api/importnotes", { notes: notesText }),
  listSessions: () => withSession("/api/sessions/list"),
  removeSession: (sessionId) => withSession("/api/sessions/remove", { sessionId }),
  deleteAccount: () => withSession("/api/deleteaccount"),
};

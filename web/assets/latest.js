// Asking the server as a person types: the latest text only, one request at a time. A text goes
// out at once when nothing is asked; while a request runs, the newest text waits for it and
// goes next (the texts typed between are never sent), so results follow the last keystroke by
// about one reply, with no fixed pause. Short words cost the server a read of every note, so a
// text of only short words waits for typing to pause first.

// Typing pauses this long before a text of only short words is asked.
const SHORT_PAUSE_MS = 200;

// The index of the search takes words of three characters or more.
export const onlyShortWords = (text) => !/\S{3,}/.test(text);

// `task(text, stale)` asks for one text; `stale()` tells, once the reply is in, whether a newer
// text (or a cancel) came since, so that the reply is to be dropped. `ask(text)` gives the
// latest text (`now`: without the pause); `cancel()` drops a waiting one.
export function latestAsker(task) {
  let running = false;
  let waiting = null; // the text to ask next, or null
  let timer = 0;
  let given = 0; // texts given (and cancels), each reply judged against it

  async function drain() {
    running = true;
    try {
      while (waiting !== null) {
        const text = waiting;
        const number = given;
        waiting = null;
        await task(text, () => number !== given);
      }
    } finally {
      running = false;
    }
  }

  function start() {
    timer = 0;
    if (!running) drain();
  }

  return {
    ask(text, { now = false } = {}) {
      given += 1;
      waiting = text;
      clearTimeout(timer);
      timer = 0;
      if (!now && onlyShortWords(text)) {
        timer = setTimeout(start, SHORT_PAUSE_MS);
      } else {
        start();
      }
    },
    cancel() {
      clearTimeout(timer);
      timer = 0;
      waiting = null;
      given += 1;
    },
  };
}

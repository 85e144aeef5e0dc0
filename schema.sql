-- The tables of database.db. Run by init_db and migrate_db on a new file, and by init_db's
-- overwrite on an existing one: existing tables are dropped and made anew. Everything runs
-- in one transaction, so a statement that fails part-way leaves the file as it was.
-- The program is built with this text too: what it creates is the layout that start-up
-- expects, and migrate_db upgrades an earlier file by running these statements inside its
-- own transaction (leaving out BEGIN and COMMIT) once the earlier tables are moved aside.
BEGIN;

DROP TABLE IF EXISTS login_failures;
DROP TABLE IF EXISTS notes_search_pending;
DROP TABLE IF EXISTS search_state;
DROP TABLE IF EXISTS search_vocab_trigrams;
DROP TABLE IF EXISTS search_vocab;
DROP TABLE IF EXISTS notes_words;
DROP TABLE IF EXISTS notes_search;
DROP TABLE IF EXISTS spaces;
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS notes;
DROP TABLE IF EXISTS users;

-- AUTOINCREMENT: ids are never given out twice, so a client holding the id of a removed
-- note or session can never reach a newer row.
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL,
  password TEXT NOT NULL,
  created TEXT NOT NULL,
  versionTwoLegacyPassword TEXT NOT NULL DEFAULT 'nil'
);
-- Names are looked up as lower(username); unique so that two sign-ups racing for one name
-- cannot both be stored.
CREATE UNIQUE INDEX users_lower_username ON users (lower(username));

-- Titles, contents and times stay nullable: an import stores NULL for a missing value.
CREATE TABLE notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  creator INTEGER NOT NULL,
  created TEXT,
  edited TEXT,
  title TEXT,
  content TEXT
);
CREATE INDEX notes_creator_id ON notes (creator, id);
-- The listing reads ids and titles from this index alone, never from the rows of the table.
-- Files made before it was part of the layout lack it, and start-up adds it.
CREATE INDEX notes_creator_title ON notes (creator, id, title);
CREATE INDEX notes_creator_edited ON notes (creator, edited);
-- The pages of summaries, one index per order (a time as its text, a title with A to Z
-- lowered), ties by id. Files made before they were part of the layout lack them, and
-- start-up adds them.
CREATE INDEX notes_creator_edited_key ON notes (creator, CAST(edited AS TEXT), id);
CREATE INDEX notes_creator_created_key ON notes (creator, CAST(created AS TEXT), id);
CREATE INDEX notes_creator_title_key ON notes (creator, lower(title), id DESC);

-- The storage each account uses: the sum over its notes of LENGTH(content) + LENGTH(title),
-- a note whose sum is NULL counting 0. Kept by the triggers below inside the same statement
-- as every change to notes, so a note's creation reads its account's use in one row
-- instead of summing over all its notes.
CREATE TABLE spaces (
  creator INTEGER PRIMARY KEY,
  used INTEGER NOT NULL
);
CREATE TRIGGER notes_space_insert AFTER INSERT ON notes BEGIN
  INSERT INTO spaces (creator, used)
    VALUES (NEW.creator, COALESCE(LENGTH(NEW.content) + LENGTH(NEW.title), 0))
    ON CONFLICT (creator) DO UPDATE SET used = used + excluded.used;
END;
CREATE TRIGGER notes_space_delete AFTER DELETE ON notes BEGIN
  UPDATE spaces SET used = used - COALESCE(LENGTH(OLD.content) + LENGTH(OLD.title), 0)
    WHERE creator = OLD.creator;
END;
CREATE TRIGGER notes_space_update AFTER UPDATE OF creator, title, content ON notes BEGIN
  UPDATE spaces SET used = used - COALESCE(LENGTH(OLD.content) + LENGTH(OLD.title), 0)
    WHERE creator = OLD.creator;
  INSERT INTO spaces (creator, used)
    VALUES (NEW.creator, COALESCE(LENGTH(NEW.content) + LENGTH(NEW.title), 0))
    ON CONFLICT (creator) DO UPDATE SET used = used + excluded.used;
END;

-- The search indexes, for the search alone. Neither keeps a copy of the texts (content='') nor
-- positions (detail='none'): the search asks them which notes may hold its words and reads the
-- notes themselves. They are no part of any account's storage used. Files made before they
-- were part of the layout lack them (or have the trigrams alone, kept by triggers), and
-- start-up adds them.
--
-- notes_search: the trigrams of every indexed note's title and content. The texts go in as
-- json_quote() gives them: the tokenizer stops at U+0000, which that writes as the six
-- characters \u0000, so a text stays searchable on both sides of it.
CREATE VIRTUAL TABLE notes_search USING fts5(
  title, content, content='', tokenize='trigram', detail='none'
);
-- notes_words: the distinct words of each indexed note's title and content, split and folded
-- by the server (one token each, joined by spaces), so that a run of a query word is looked
-- up among the few words of the vocabulary holding it.
CREATE VIRTUAL TABLE notes_words USING fts5(
  words, content='', tokenize='ascii', detail='none'
);
-- Every word ever indexed (it only grows, until the words are filled anew), and its trigrams,
-- to find the words holding a run (two of its trigrams, and instr() to be exact).
CREATE TABLE search_vocab (
  id INTEGER PRIMARY KEY,
  word TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE search_vocab_trigrams USING fts5(
  word, content='search_vocab', content_rowid='id', tokenize='trigram', detail='none'
);
CREATE TRIGGER search_vocab_insert AFTER INSERT ON search_vocab BEGIN
  INSERT INTO search_vocab_trigrams (rowid, word) VALUES (NEW.id, NEW.word);
END;
-- The indexes hold the notes up to indexed_through, and of those the texts as they were when
-- they went in; unicode names the Unicode version the words were folded by (empty: none yet).
-- The server's writer feeds the newer notes and the changed ones in, a few hundred at a time,
-- and moves the mark; until then the search reads those notes themselves.
CREATE TABLE search_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  indexed_through INTEGER NOT NULL,
  unicode TEXT NOT NULL
);
INSERT INTO search_state (id, indexed_through, unicode) VALUES (1, 0, '');
-- Indexed notes changed or removed since they went in, with the texts the indexes hold for
-- them (indexed 1), so that exactly those are taken out; and notes written at or below the
-- mark by other means (indexed 0: the indexes hold nothing of them).
CREATE TABLE notes_search_pending (
  id INTEGER PRIMARY KEY,
  old_title TEXT,
  old_content TEXT,
  indexed INTEGER NOT NULL
);
-- Only plain SQL, so that any tool writing notes keeps the indexes exact. A new note is above
-- the mark (ids only grow), so its insert writes nothing here.
CREATE TRIGGER notes_search_mark_insert AFTER INSERT ON notes
WHEN NEW.id <= (SELECT indexed_through FROM search_state) BEGIN
  INSERT OR IGNORE INTO notes_search_pending (id, indexed) VALUES (NEW.id, 0);
END;
-- The first change keeps its old texts: those are what the indexes hold.
CREATE TRIGGER notes_search_mark_update AFTER UPDATE OF id, title, content ON notes
WHEN OLD.id <= (SELECT indexed_through FROM search_state) BEGIN
  INSERT INTO notes_search_pending (id, old_title, old_content, indexed)
    VALUES (OLD.id, OLD.title, OLD.content, 1) ON CONFLICT (id) DO NOTHING;
  INSERT OR IGNORE INTO notes_search_pending (id, indexed) VALUES (NEW.id, 0);
END;
CREATE TRIGGER notes_search_mark_delete AFTER DELETE ON notes
WHEN OLD.id <= (SELECT indexed_through FROM search_state) BEGIN
  INSERT INTO notes_search_pending (id, old_title, old_content, indexed)
    VALUES (OLD.id, OLD.title, OLD.content, 1) ON CONFLICT (id) DO NOTHING;
END;

-- `session` holds the SHA-256 hex digest of the token, never the token itself.
CREATE TABLE sessions (
  sessionid INTEGER PRIMARY KEY AUTOINCREMENT,
  session TEXT NOT NULL,
  id INTEGER NOT NULL,
  device TEXT
);
CREATE UNIQUE INDEX sessions_session ON sessions (session);
CREATE INDEX sessions_id ON sessions (id);

-- Login attempts of the last window (see the login throttle): one row for each failed attempt
-- and each still being checked (`pending` 1), by a digest of the name as lowered for
-- uniqueness and the client's address, at Unix milliseconds `failed`. Rows older than the
-- window are purged as logins come. Files made before the table was part of the layout lack
-- it, and start-up adds it.
CREATE TABLE login_failures (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  address TEXT NOT NULL,
  failed INTEGER NOT NULL,
  pending INTEGER NOT NULL
);
CREATE INDEX login_failures_address ON login_failures (address, name, failed);
CREATE INDEX login_failures_failed ON login_failures (failed);

COMMIT;

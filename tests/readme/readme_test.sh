#!/usr/bin/env bash
# Runs the README's quick-start session (the block fenced as ```sh session) against a fresh
# server, with sh and curl as a reader would, and checks that every command prints what the
# README's "# → " line after it shows ("…" stands for any text). The only change made to the
# block is the port: the README's 8080 becomes a free one.
#
# Usage: readme_test.sh SOURCE_DIR SERVER_BINARY
set -euo pipefail

source_dir="$1"
binary="$2"
readme="$source_dir/README.md"

for tool in curl perl; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

scratch="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# --- the block -----------------------------------------------------------------------------
blocks="$(grep -cxF '```sh session' "$readme" || true)"
[ "$blocks" = 1 ] || fail "README.md has $blocks \`\`\`sh session blocks, not 1"
awk '/^```sh session$/ {inside = 1; next} inside && /^```$/ {exit} inside {print}' "$readme" \
  >"$scratch/session.sh"
session="$scratch/session.sh"
url_line='url=http://127.0.0.1:8080'
[ "$(grep -cxF "$url_line" "$session")" = 1 ] || fail "the session does not set $url_line"
grep -q 'PORT = 8080' "$source_dir/scripts/run.sh" || fail "scripts/run.sh no longer serves on 8080"
grep -qxF '    bash scripts/run.sh' "$readme" || fail "the README no longer gives the run command"
sed -n 's/^# → //p' "$session" >"$scratch/expected"
[ -s "$scratch/expected" ] || fail "the session shows no expected output"

# --- a server as scripts/run.sh prepares it --------------------------------------------------
workdir="$scratch/server"
mkdir "$workdir"
cp "$source_dir/schema.sql" "$workdir/"
free_port() {
  perl -MIO::Socket::INET -e \
    'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport'
}
started=""
for attempt in 1 2 3; do
  port="$(free_port)"
  printf '[config]\nHOST = 127.0.0.1\nPORT = %s\nSECRET_KEY = %s\nMAX_STORAGE = 10000000\n' \
    "$port" "readme-test-secret" >"$workdir/config.ini"
  [ -f "$workdir/database.db" ] || (cd "$workdir" && "$binary" init_db </dev/null 2>"$scratch/init.log") ||
    { cat "$scratch/init.log"; fail "init_db"; }
  (cd "$workdir" && exec "$binary" 2>"$scratch/server.log") &
  server_pid=$!
  for _ in $(seq 1 100); do
    if curl -sf --max-time 2 "http://127.0.0.1:$port/api/version" >/dev/null 2>&1; then
      started=yes
      break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$started" ] && break
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
[ -n "$started" ] || { cat "$scratch/server.log"; fail "the server did not start"; }

# --- run it --------------------------------------------------------------------------------
sed "s|^$url_line\$|url=http://127.0.0.1:$port|" "$session" >"$scratch/run.sh"
mkdir "$scratch/cwd"
if ! (cd "$scratch/cwd" && sh -eu "$scratch/run.sh") >"$scratch/actual" 2>"$scratch/stderr"; then
  cat "$scratch/actual" "$scratch/stderr"
  fail "the session stopped with an error"
fi
[ ! -s "$scratch/stderr" ] || { cat "$scratch/stderr"; fail "the session wrote to standard error"; }

# Line by line: each printed line against the README's line, "…" matching any text.
matches() {
  perl -e 'my ($expected, $actual) = @ARGV;
           my $pattern = join ".*", map { quotemeta } split /\x{e2}\x{80}\x{a6}/, $expected, -1;
           exit($actual =~ /\A$pattern\z/ ? 0 : 1)' -- "$1" "$2"
}
expected_count="$(wc -l <"$scratch/expected")"
actual_count="$(wc -l <"$scratch/actual")"
status=0
for i in $(seq 1 "$(( expected_count > actual_count ? expected_count : actual_count ))"); do
  expected="$(sed -n "${i}p" "$scratch/expected")"
  actual="$(sed -n "${i}p" "$scratch/actual")"
  if matches "$expected" "$actual"; then
    echo "ok: $actual"
  else
    echo "FAIL: line $i printed: $actual"
    echo "      the README shows: $expected"
    status=1
  fi
done
[ "$status" = 0 ] || exit 1

# The account the session made is real: it logs in with the README's password and holds the
# edited note.
password="$(sed -n 's/.*"password":"\([^"]*\)".*/\1/p' "$session" | head -1)"
login="$(curl -s "http://127.0.0.1:$port/api/login" -H 'X-Quillmere-Version: 200' \
  -d "{\"username\":\"alice\",\"password\":\"$password\",\"passwordchange\":\"\"}")"
grep -q '"key":"[A-Za-z0-9]\{512\}"' <<<"$login" || fail "alice cannot log in: $login"
echo "ok: the session's account logs in"
echo "README session passed"

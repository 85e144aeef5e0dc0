#!/usr/bin/env bash
# The package's first-start helper (packaging/quillmere-start) on PostgreSQL: with
# CONFIG.DATABASE_URL naming an empty database, the first start makes the tables there and
# serves; a later start finds them and keeps every row. No database.db is made. The helper
# runs from a copy of the package's layout (bin/, lib/quillmere/, share/quillmere/).
#   start_helper_test.sh BINARY SOURCE_DIR CLUSTER_STATE_DIR
set -euo pipefail

binary="$1"
source_dir="$2"
cluster_url="$(cat "$3/url")"
work="$(mktemp -d /tmp/quillmere-start-helper-XXXXXX)"
database="qm_start_helper_$$_$RANDOM"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" || true
  psql -q "$cluster_url" -c "DROP DATABASE IF EXISTS $database" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/start*.log; do [ -f "$log" ] && sed 's/^/  /' "$log" >&2; done
  exit 1
}

mkdir -p "$work/bin" "$work/lib/quillmere" "$work/share/quillmere" "$work/state"
cp "$binary" "$work/bin/quillmere"
cp "$source_dir/packaging/quillmere-start" "$work/lib/quillmere/"
cp "$source_dir/packaging/config.ini.example" "$source_dir/schema.sql" \
  "$source_dir/schema-postgres.sql" "$work/share/quillmere/"
psql -q "$cluster_url" -c "CREATE DATABASE $database" >/dev/null
url="${cluster_url%/*}/$database"
port=$((20000 + RANDOM % 40000))

start() {  # start N: the helper's Nth start, serving once the port answers
  env "CONFIG.PORT=$port" "CONFIG.DATABASE_URL=$url" QUILLMERE_STATE_DIR="$work/state" \
    bash "$work/lib/quillmere/quillmere-start" </dev/null 2>"$work/start$1.log" &
  server_pid=$!
  for _ in $(seq 1 300); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/api/version" && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "start $1 ended before serving"
    sleep 0.05
  done
  fail "start $1 did not serve"
}
stop() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
}
rows() { psql -At "$url" -c "$1"; }

start 1
[ "$(rows "SELECT count(*) FROM pg_tables WHERE tablename IN ('users','notes','sessions')")" = 3 ] ||
  fail "the first start made no tables"
grep -q "Generated database" "$work/start1.log" || fail "the first start did not run init_db"
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -d '{"username":"starter","password":"pw"}' "http://127.0.0.1:$port/api/signup")
[ "$code" = 200 ] || fail "sign-up answered $code"
stop

start 2
grep -q "Generated database" "$work/start2.log" && fail "the second start made the tables again"
[ "$(rows "SELECT count(*) FROM users")" = 1 ] || fail "the account is gone after the second start"
[ -e "$work/state/database.db" ] && fail "a database.db was made beside DATABASE_URL"
stop
echo "start_helper_test.sh: passed"

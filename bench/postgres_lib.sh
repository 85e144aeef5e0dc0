# shellcheck shell=bash
# shellcheck disable=SC2154  # root, scratch and tools are set by lib.sh
# PostgreSQL steps of the benchmark scripts: a throwaway cluster on CPUs of its own, the
# connections a server keeps to it, and the statements one request runs. Sourced by
# bench/*.sh after lib.sh; the cluster is stopped and removed by their exit trap.

cluster_script="$root/tests/postgres/cluster.sh"

# psql_on URL ARGS...: psql without any startup file, stopping at the first error.
psql_on() {
  local url="$1"
  shift
  psql -X -q -v ON_ERROR_STOP=1 -d "$url" "$@"
}

# start_postgres CPUS: a throwaway PostgreSQL 15 cluster (the tests' tests/postgres/cluster.sh:
# loopback only, no fsync) whose processes all run on CPUS, with an empty database
# `quillmere` and pg_stat_statements loaded but not tracking. Sets postgres_url.
start_postgres() {
  postgres_cpus="$1"
  local state="$scratch/postgres" base
  if [ ! -f "$cluster_script" ]; then
    say "$cluster_script is missing: this checkout has no PostgreSQL engine to measure"
    exit 1
  fi
  # Every process of the cluster inherits the affinity of the one that starts it.
  if ! taskset -c "$postgres_cpus" bash "$cluster_script" start "$state" >"$scratch/cluster.log" 2>&1; then
    cat "$scratch/cluster.log" >&2
    say "the PostgreSQL cluster did not start"
    exit 1
  fi
  cleanup_steps+=("bash '$cluster_script' stop '$state' >/dev/null 2>&1")
  base="$(cat "$state/url")"
  psql_on "$base" -c "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'"
  taskset -c "$postgres_cpus" bash "$cluster_script" restart "$state" >>"$scratch/cluster.log" 2>&1
  psql_on "$base" -c "CREATE DATABASE quillmere"
  postgres_url="${base%/*}/quillmere"
  psql_on "$postgres_url" -c "CREATE EXTENSION pg_stat_statements"
  set_statement_tracking none
}

# set_statement_tracking top|none: whether pg_stat_statements counts statements; every
# session takes the change before its next statement.
set_statement_tracking() {
  psql_on "$postgres_url" -c "ALTER SYSTEM SET pg_stat_statements.track = '$1'" \
    -c "SELECT pg_reload_conf()" >/dev/null
}

# database_connections PID: the connections the process PID holds open to the cluster (a
# pool may open its connections only when the load asks for them: count after some load).
database_connections() {
  local port="${postgres_url##*:}"
  port="${port%%/*}"
  ss -Htnp state established "( dport = :$port )" | grep -c "pid=$1," || true
}

# statements_run COMMAND...: runs the command with statement tracking on and prints what it
# ran on the database: "QUERY_ID<TAB>CALLS<TAB>STATEMENT" for each statement, sorted. The
# query id names the statement whatever its constants (the text shows them replaced by
# placeholders only when the statement was prepared while tracking was on).
statements_run() {
  set_statement_tracking top
  psql_on "$postgres_url" -c "SELECT pg_stat_statements_reset()" >/dev/null
  "$@" >/dev/null
  # A read view's COMMIT goes out after the reply, unanswered: give it time to arrive.
  sleep 0.5
  psql_on "$postgres_url" -At -F $'\t' -c "SELECT queryid, calls, regexp_replace(query, '\\s+', \
' ', 'g') FROM pg_stat_statements WHERE dbid = (SELECT oid FROM pg_database WHERE datname = \
current_database()) AND query NOT LIKE '%pg_stat_statements%' AND query NOT LIKE \
'%pg_reload_conf%' ORDER BY 1, 2"
  set_statement_tracking none
}

# same_statements LABEL SERVER_COMMAND -- ANCHOR_COMMAND: fails, showing both lists, unless
# one request of the server and one of the anchor run the same statements as often.
same_statements() {
  local label="$1" server_command=() anchor_command=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    server_command+=("$1")
    shift
  done
  shift
  anchor_command=("$@")
  statements_run "${server_command[@]}" >"$scratch/statements-server"
  statements_run "${anchor_command[@]}" >"$scratch/statements-anchor"
  if [ ! -s "$scratch/statements-server" ] ||
    ! cmp -s <(cut -f1,2 "$scratch/statements-server") <(cut -f1,2 "$scratch/statements-anchor"); then
    say "$label: the anchor does not run the statements the server runs"
    say "server:"
    cat "$scratch/statements-server" >&2
    say "anchor:"
    cat "$scratch/statements-anchor" >&2
    exit 1
  fi
  say "$label: server and anchor run the same $(wc -l <"$scratch/statements-server") statements per request"
}

# anchor_rate ROUTE CPUS CONNECTIONS SECONDS ARGS...: the bare libpq anchor of the route on
# CPUS; prints "RATE ERRORS".
anchor_rate() {
  local route="$1" cpus="$2" connections="$3" seconds="$4" rate errors
  shift 4
  read -r _ rate _ _ _ errors < <(taskset -c "$cpus" "$tools/bench_postgres" "$route" \
    "$postgres_url" "$connections" "$seconds" "$@" || true)
  echo "${rate:-0} ${errors:-1}"
}

# token_digest TOKEN: how sessions are stored (the SHA-256 of the token, in hex).
token_digest() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }

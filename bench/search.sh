#!/usr/bin/env bash
# POST /api/searchnotes on one account of 100,000 notes of generated English text (a few
# hundred words each, fixed seed), through the real server, in one run:
#  - SQLite: median and p99 of queries of one, two and three words, present and absent (aim:
#    p99 under 10 ms, median under 2 ms), each kind beside the LIKE scan of every note that the
#    index replaces, run on the same file (aim: the index 20 times faster or more), and, for
#    information, that scan stopped at its first 20 matches;
#  - the search indexes' sizes per MB of notes, and the time the server's start-up takes to
#    fill them for the 100,000 notes (a file of the version before, with the trigrams alone;
#    a file with no index);
#  - newnote from 8 clients alone and while 2 clients search (aim: no more than 10 % slower),
#    and newnote with the indexes against without them, which is without their triggers and
#    with nothing for the writer to feed (aim: within 15 %);
#  - PostgreSQL: the same queries (aim: p99 under 20 ms).
#  - PostgreSQL: the words index's size per MB of notes, the start-up's build of the words for
#    the 100,000 notes (as for a database of the version before them), and newnote from 8
#    clients.
# Usage: bash bench/search.sh   (BENCH_SECONDS, BENCH_ROUNDS; BENCH_SEARCH_NOTES to try fewer
# notes, BENCH_SEARCH_POSTGRES=no to leave PostgreSQL out, BENCH_SEARCH_SQLITE=no to leave
# SQLite out; BENCH_SERVER_BEFORE=PATH measures newnote on PostgreSQL with that build too;
# BENCH_SERVER_WITHOUT_SEARCH=PATH, a build from before the search indexes, measures newnote on
# PostgreSQL with that build on the same database with every search index gone, against the
# rounds with them: aim within 15 %)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=bench/postgres_lib.sh
source "$(dirname "$0")/postgres_lib.sh"

build_everything
read_cpus
count=${#all_cpus[@]}
share=$((count / 3))
[ "$share" -gt 4 ] && share=4
[ "$share" -lt 1 ] && share=1
server_cpus="$(cpu_list 0 "$share")"
pg_cpus="$(cpu_list "$share" "$share")"
load_cpus="$(cpu_list $((2 * share)) $((count - 2 * share)))"
[ -n "$load_cpus" ] || load_cpus="$server_cpus"
server_cpu_count=$share
say "server on CPUs $server_cpus, PostgreSQL on $pg_cpus, clients on $load_cpus"
say "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

notes="${BENCH_SEARCH_NOTES:-100000}"
seed=20261229
query_rounds=5
writers=8
searchers=2
bench="$tools/search_bench"
on_load() { taskset -c "$load_cpus" "$@"; }
field() { awk -v key="$1" '{ for (i = 1; i < NF; i++) if ($i == key) print $(i + 1) }'; }

# The queries' figures of one engine, into $scratch/<name>.queries.
measure_queries() {
  local name="$1" token
  token="$(signup bench)"
  [ -n "$token" ] || { say "sign-up failed"; exit 1; }
  say "$name: loading $notes notes"
  on_load "$bench" load "$server_port" "$token" "$notes" "$seed" >"$scratch/$name.load"
  say "$name: $(cat "$scratch/$name.load")"
  # The statistics the PostgreSQL search reckons its candidates from, as autovacuum would
  # make them after such a load.
  if [ "$name" = postgres ]; then psql_on "$postgres_url" -q -c "ANALYZE"; fi
  # SQLite's writer feeds the search indexes after the notes are written: the queries are
  # measured once it has caught up with the load.
  if [ "$name" = sqlite ]; then
    say "sqlite: indexes $("$bench" fed "$server_dir/database.db")"
  fi
  on_load "$bench" queries "$server_port" "$token" "$notes" "$seed" "$query_rounds" \
    "$scratch/queries.tsv" >"$scratch/$name.queries"
  search_token="$token"
}

# newnote_rate [SEARCHERS]: newnote per second from $writers clients, with SEARCHERS clients
# searching meanwhile.
newnote_rate() {
  if [ "${1:-0}" -gt 0 ]; then
    on_load "$bench" newnote "$server_port" "$writer_token" "$duration" "$writers" \
      "$search_token" "$1" "$scratch/queries.tsv" | field newnote_per_s
  else
    on_load "$bench" newnote "$server_port" "$writer_token" "$duration" "$writers" |
      field newnote_per_s
  fi
}

best() { sort -g | tail -n 1; }

# ---- SQLite ----
if [ "${BENCH_SEARCH_SQLITE:-yes}" != no ]; then
start_server sqlite 1000000000000000
measure_queries sqlite
# Copies of the 100,000 notes as files of earlier versions, for timing their upgrade below.
mkdir -p "$scratch/previous" "$scratch/bare"
"$bench" previous "$server_dir/database.db" "$scratch/previous/database.db" >"$scratch/previous.build"
"$bench" bare "$server_dir/database.db" "$scratch/bare/database.db"
writer_token="$(signup writer)"

alone=() searching=() with_index=() without_index=()
for ((round = 0; round < rounds; round++)); do
  alone+=("$(newnote_rate)")
  searching+=("$(newnote_rate "$searchers")")
done
for ((round = 0; round < rounds; round++)); do
  with_index+=("$(newnote_rate)")
  "$bench" triggers "$server_dir/database.db" off
  without_index+=("$(newnote_rate)")
  "$bench" triggers "$server_dir/database.db" on
done
stop_server
sqlite_db="$server_dir/database.db"
"$bench" like "$sqlite_db" "$scratch/queries.tsv" 1 >"$scratch/like"
"$bench" index "$sqlite_db" >"$scratch/index"

# upgrade_seconds NAME: seconds from the start of a server on $scratch/NAME/database.db (made
# beforehand) until it serves, which is the start-up's filling of the search indexes and little
# else.
upgrade_seconds() {
  local began ended
  began="$(date +%s.%N)"
  server_init_db=no port_wait_tries=12000 start_server "$1" 1000000000000000
  ended="$(date +%s.%N)"
  stop_server
  echo "$began $ended" | awk '{ printf "%.2f", $2 - $1 }'
}
words_upgrade="$(upgrade_seconds previous)"
full_upgrade="$(upgrade_seconds bare)"

# ---- SQLite figures ----
echo
echo "load after the SQLite part: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "SQLite, $notes notes ($(field text_bytes <"$scratch/sqlite.load") bytes of text):"
while read -r line; do
  kind="$(sed -n 's/^kind \(.*\) requests.*/\1/p' <<<"$line")"
  median="$(field median_ms <<<"$line")"
  p99="$(field p99_ms <<<"$line")"
  like="$(grep "^kind $kind median_ms" "$scratch/like" | field median_ms)"
  first20="$(grep "^kind $kind median_ms" "$scratch/like" | field first20_ms)"
  printf '  %-16s median %8s ms  p99 %8s ms   LIKE scan median %9s ms   LIKE/index %7s   (aims: median < 2, p99 < 10, ratio >= 20)   LIKE stopped at 20 matches %9s ms\n' \
    "$kind" "$median" "$p99" "$like" "$(ratio "$like" "$median")" "$first20"
done < <(grep '^kind' "$scratch/sqlite.queries")
index_bytes="$(field index_bytes <"$scratch/index")"
words_bytes="$(field words_bytes <"$scratch/index")"
text_bytes="$(field text_bytes <"$scratch/index")"
echo "  trigram index: $index_bytes bytes for $text_bytes bytes of note text: $(ratio "$index_bytes" "$text_bytes") MB per MB; built again from the notes by SQL in $(field build_s <"$scratch/previous.build") s"
echo "  words index and vocabulary: $words_bytes bytes: $(ratio "$words_bytes" "$text_bytes") MB per MB"
echo "  start-up upgrade of a file of the version before (words filled): $words_upgrade s; of a file with no index (trigrams and words): $full_upgrade s"
figure "newnote/s while $searchers clients search" "$(printf '%s\n' "${searching[@]}" | best)" \
  "newnote/s alone" "$(printf '%s\n' "${alone[@]}" | best)" "/s" ">= 0.90"
figure "newnote/s with the index" "$(printf '%s\n' "${with_index[@]}" | best)" \
  "newnote/s without it" "$(printf '%s\n' "${without_index[@]}" | best)" "/s" ">= 0.85"
fi

# ---- PostgreSQL ----
# The words part of the PostgreSQL schema, dropped as for a database of the version before it.
drop_words_sql="DROP TRIGGER IF EXISTS notes_search_pend ON notes; \
  DROP FUNCTION IF EXISTS notes_search_pend(); \
  DROP TABLE IF EXISTS search_state, notes_search_pending, notes_search_words, search_vocab"

# newnote_with_build BIN NAME RATES: the newnote rounds of another build of the server on the
# same PostgreSQL database, from an account NAME, into the array named RATES.
newnote_with_build() {
  local -n rates="$3"
  local saved_bin="$server_bin" round
  server_bin="$1"
  server_init_db=no start_server postgres 1000000000000000
  writer_token="$(signup "$2")"
  rates=()
  for ((round = 0; round < rounds; round++)); do rates+=("$(newnote_rate)"); done
  stop_server
  server_bin="$saved_bin"
}

if [ "${BENCH_SEARCH_POSTGRES:-yes}" != no ]; then
  start_postgres "$pg_cpus"
  server_database_url="$postgres_url"
  start_server postgres 1000000000000000
  search_token=""
  measure_queries postgres
  # Shown at once too, in case a later step fails.
  grep -E '^(kind|slowest)' "$scratch/postgres.queries" >&2
  writer_token="$(signup writer)"
  pg_newnote=()
  for ((round = 0; round < rounds; round++)); do pg_newnote+=("$(newnote_rate)"); done
  stop_server
  psql_on "$postgres_url" -At -c "SELECT pg_relation_size('notes_search_trgm'), \
    (SELECT SUM(octet_length(title) + octet_length(content)) FROM notes), \
    pg_total_relation_size('notes_search_words'), pg_relation_size('notes_search_words_gin'), \
    pg_total_relation_size('search_vocab')" >"$scratch/pg_index"
  # The words built anew at start-up, as for a database of the version before them.
  psql_on "$postgres_url" -q -c "$drop_words_sql"
  # Started by hand: the build runs before the server listens, longer than start_server waits.
  started_before="$(grep -c 'Server started' "$server_dir/server.log")"
  (cd "$server_dir" && exec taskset -c "$server_cpus" "$server_bin" 2>>"$server_dir/server.log") &
  build_pid=$!
  for ((wait = 0; wait < 2400; wait++)); do
    [ "$(grep -c 'Server started' "$server_dir/server.log")" -gt "$started_before" ] && break
    kill -0 "$build_pid" 2>/dev/null || break
    sleep 0.5  # between two looks at the log
  done
  kill "$build_pid" 2>/dev/null || true
  wait "$build_pid" 2>/dev/null || true
  # Its first line and its last two, for the time it took.
  { grep 'Adding the search words' "$server_dir/server.log" | tail -n 1
    grep -E 'search words|Search words' "$server_dir/server.log" | tail -n 2; } >"$scratch/pg_build" || true
  if [ -n "${BENCH_SERVER_BEFORE:-}" ]; then
    # newnote with the other build, on the same database (its words tables gone again).
    psql_on "$postgres_url" -q -c "$drop_words_sql"
    newnote_with_build "$BENCH_SERVER_BEFORE" before pg_before
  fi
  if [ -n "${BENCH_SERVER_WITHOUT_SEARCH:-}" ]; then
    # newnote with a build that has no search index, on the same database with none left.
    psql_on "$postgres_url" -q -c "$drop_words_sql; DROP INDEX notes_search_trgm"
    newnote_with_build "$BENCH_SERVER_WITHOUT_SEARCH" without pg_without
  fi
fi

if [ -f "$scratch/postgres.queries" ]; then
  echo "PostgreSQL (load after the run: $(cut -d' ' -f1-3 /proc/loadavg)):"
  while read -r line; do
    kind="$(sed -n 's/^kind \(.*\) requests.*/\1/p' <<<"$line")"
    printf '  %-16s median %8s ms  p99 %8s ms   (aim: p99 < 20)\n' "$kind" \
      "$(field median_ms <<<"$line")" "$(field p99_ms <<<"$line")"
  done < <(grep '^kind' "$scratch/postgres.queries")
  echo "  the slowest queries of each kind:"
  grep '^slowest' "$scratch/postgres.queries" | sed 's/^slowest /    /'
  read -r pg_index pg_text pg_words pg_gin pg_vocab <<<"$(tr '|' ' ' <"$scratch/pg_index")"
  echo "  index: $pg_index bytes for $pg_text bytes of note text: $(ratio "$pg_index" "$pg_text") MB per MB"
  echo "  words: $pg_words bytes (GIN $pg_gin), vocabulary $pg_vocab bytes: $(ratio "$pg_words" "$pg_text") and $(ratio "$pg_gin" "$pg_text") MB per MB"
  echo "  the words' build at start-up:"
  sed 's/^/    /' "$scratch/pg_build"
  echo "  newnote/s: $(printf '%s\n' "${pg_newnote[@]}" | best) (rounds: ${pg_newnote[*]})"
  if [ -n "${pg_before[*]:-}" ]; then
    figure "newnote/s" "$(printf '%s\n' "${pg_newnote[@]}" | best)" \
      "newnote/s with $BENCH_SERVER_BEFORE" "$(printf '%s\n' "${pg_before[@]}" | best)" "/s" "(no aim)"
  fi
  if [ -n "${pg_without[*]:-}" ]; then
    figure "newnote/s with the indexes" "$(printf '%s\n' "${pg_newnote[@]}" | best)" \
      "newnote/s without them ($BENCH_SERVER_WITHOUT_SEARCH)" \
      "$(printf '%s\n' "${pg_without[@]}" | best)" "/s" ">= 0.85"
  fi
fi

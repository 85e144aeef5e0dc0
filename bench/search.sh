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
# Usage: bash bench/search.sh   (BENCH_SECONDS, BENCH_ROUNDS; BENCH_SEARCH_NOTES to try fewer
# notes, BENCH_SEARCH_POSTGRES=no to leave PostgreSQL out)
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

# ---- PostgreSQL ----
if [ "${BENCH_SEARCH_POSTGRES:-yes}" != no ]; then
  start_postgres "$pg_cpus"
  server_database_url="$postgres_url"
  start_server postgres 1000000000000000
  measure_queries postgres
  stop_server
  psql_on "$postgres_url" -At -c "SELECT pg_relation_size('notes_search_trgm'), \
    (SELECT SUM(octet_length(title) + octet_length(content)) FROM notes)" >"$scratch/pg_index"
fi

if [ -f "$scratch/postgres.queries" ]; then
  echo "PostgreSQL (load after the run: $(cut -d' ' -f1-3 /proc/loadavg)):"
  while read -r line; do
    kind="$(sed -n 's/^kind \(.*\) requests.*/\1/p' <<<"$line")"
    printf '  %-16s median %8s ms  p99 %8s ms   (aim: p99 < 20)\n' "$kind" \
      "$(field median_ms <<<"$line")" "$(field p99_ms <<<"$line")"
  done < <(grep '^kind' "$scratch/postgres.queries")
  read -r pg_index pg_text <<<"$(tr '|' ' ' <"$scratch/pg_index")"
  echo "  index: $pg_index bytes for $pg_text bytes of note text: $(ratio "$pg_index" "$pg_text") MB per MB"
fi

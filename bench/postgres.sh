#!/usr/bin/env bash
# Three routes on PostgreSQL against a bare libpq anchor (bench_postgres), in one run. The
# anchor runs the statements the server runs for one request, in the same round trips, on as
# many connections as the server's pool holds, pinned to the server's CPUs; PostgreSQL runs
# on CPUs of its own and wrk on the rest. Before measuring, one request of each side runs
# with pg_stat_statements on, and the run stops unless both ran the same statements.
#  - POST /api/readnote of a 1 KB note, requests/s (aim: 0.5x or better);
#  - POST /api/newnote from 32 connections, a fresh account for each side every round
#    (aim: 0.8x or better);
#  - POST /api/login under load against the anchor's logins/s: the same statements and one
#    bare scrypt per login (aim: 0.9x or better).
# Usage: bash bench/postgres.sh   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WRK_THREADS,
#   BENCH_WRK_CONNECTIONS tune the runs; BENCH_SERVER measures another build)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=bench/postgres_lib.sh
source "$(dirname "$0")/postgres_lib.sh"

build_everything
if [ ! -x "$tools/bench_postgres" ]; then
  say "bench_postgres was not built: there is no anchor to measure against"
  exit 1
fi

# Up to 4 CPUs for the server and its anchor, as many for PostgreSQL, the rest for wrk.
read_cpus
count=${#all_cpus[@]}
share=$((count / 3))
[ "$share" -gt 4 ] && share=4
if [ "$share" -lt 1 ]; then
  server_cpu_count=$count
  server_cpus="$(cpu_list 0 "$count")" pg_cpus="$server_cpus" load_cpus="$server_cpus"
  say "warning: $count CPUs only; server, PostgreSQL and wrk share them"
else
  server_cpu_count=$share
  server_cpus="$(cpu_list 0 "$share")"
  pg_cpus="$(cpu_list "$share" "$share")"
  load_cpus="$(cpu_list $((2 * share)) $((count - 2 * share)))"
  [ "$share" -lt 4 ] && say "warning: $count CPUs only; $share each for the server and PostgreSQL"
fi
say "server and anchors on CPUs $server_cpus; PostgreSQL on $pg_cpus; wrk on $load_cpus"

writer_connections=32
note_bytes=1024
quota=1000000000000
login_seconds=$((duration * 2))
login_body='{"passwordchange":"","username":"bench","password":"pw"}'

start_postgres "$pg_cpus"
server_database_url="$postgres_url"
start_server postgres "$quota"
fail() {
  say "$1 (server log: $server_dir/server.log)"
  tail -n 20 "$server_dir/server.log" >&2
  exit 1
}
# The reading account: one note holding 1 KB of content.
token="$(signup bench)" || fail "sign-up failed"
digest="$(token_digest "$token")"
api /api/newnote "{\"secretKey\":\"$token\",\"noteName\":\"bench note\"}" >/dev/null ||
  fail "newnote failed"
listing="$(api /api/listnotes "{\"secretKey\":\"$token\"}")" || fail "listnotes failed"
note_id="$(sed -n 's/^\[{"id":\([0-9]*\).*/\1/p' <<<"$listing")"
[ -n "$note_id" ] || fail "the listing holds no note"
content="$(head -c "$note_bytes" /dev/zero | tr '\0' 'q')"
api /api/editnote "{\"secretKey\":\"$token\",\"noteId\":$note_id,\"content\":\"$content\",\"title\":\"bench note\"}" \
  >/dev/null || fail "editnote failed"
read_body="{\"secretKey\":\"$token\",\"noteId\":$note_id}"
api /api/readnote "$read_body" --repeat 50 --quiet 2>/dev/null || fail "readnote failed"
api /api/login "$login_body" --header "X-Quillmere-Version: 200" >/dev/null || fail "login failed"
checker="$(signup checker)" || fail "sign-up failed"

# A second of load opens every connection of the server's pool; the anchor gets as many.
wrk_lua "$scratch/read.lua" POST "$read_body"
run_wrk "$server_port" /api/readnote 1 "$wrk_connections" "$scratch/read.lua" >/dev/null
connections="$(database_connections "$server_pid")"
[ "$connections" -ge 1 ] || fail "the server holds no connection to PostgreSQL"

# One request each, server and anchor: the same statements, as often.
same_statements readnote api /api/readnote "$read_body" -- \
  "$tools/bench_postgres" readnote "$postgres_url" 1 0 "$digest" "$note_id"
same_statements newnote api /api/newnote "{\"secretKey\":\"$checker\",\"noteName\":\"t\"}" -- \
  "$tools/bench_postgres" newnote "$postgres_url" 1 0 "$(token_digest "$checker")" "$quota"
same_statements login api /api/login "$login_body" --header "X-Quillmere-Version: 200" -- \
  "$tools/bench_postgres" login "$postgres_url" 1 0 bench

# in_turn NAME SERVER_STEP ANCHOR_STEP: each step prints "RATE FAILURES"; $rounds rounds,
# the order flipped every round; the best of each side into NAME_server and NAME_anchor, the
# failures added into NAME_server_failures and NAME_anchor_failures.
in_turn() {
  local name="$1" server_step="$2" anchor_step="$3" best_server=0 best_anchor=0
  local failed_server=0 failed_anchor=0 rate failed round
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      read -r rate failed < <("$server_step" "$round")
      best_server="$(max "$best_server" "$rate")" failed_server=$((failed_server + failed))
      read -r rate failed < <("$anchor_step" "$round")
      best_anchor="$(max "$best_anchor" "$rate")" failed_anchor=$((failed_anchor + failed))
    else
      read -r rate failed < <("$anchor_step" "$round")
      best_anchor="$(max "$best_anchor" "$rate")" failed_anchor=$((failed_anchor + failed))
      read -r rate failed < <("$server_step" "$round")
      best_server="$(max "$best_server" "$rate")" failed_server=$((failed_server + failed))
    fi
  done
  printf -v "${name}_server" '%s' "$best_server"
  printf -v "${name}_anchor" '%s' "$best_anchor"
  printf -v "${name}_server_failures" '%s' "$failed_server"
  printf -v "${name}_anchor_failures" '%s' "$failed_anchor"
}

read_server() {
  local rate bad errors
  read -r rate bad errors < <(run_wrk "$server_port" /api/readnote "$duration" \
    "$wrk_connections" "$scratch/read.lua")
  echo "$rate $((bad + errors))"
}
read_anchor() { anchor_rate readnote "$server_cpus" "$connections" "$duration" "$digest" "$note_id"; }
in_turn read read_server read_anchor

# Creation: each side makes notes in an account of its own, new every round, so every round
# starts from an empty account.
new_server() {
  local writer rate bad errors
  writer="$(signup "writer$1")" || fail "sign-up failed"
  wrk_lua "$scratch/new.lua" POST "{\"secretKey\":\"$writer\",\"noteName\":\"t\"}"
  read -r rate bad errors < <(run_wrk "$server_port" /api/newnote "$duration" \
    "$writer_connections" "$scratch/new.lua")
  echo "$rate $((bad + errors))"
}
new_anchor() {
  local writer
  writer="$(signup "anchor$1")" || fail "sign-up failed"
  anchor_rate newnote "$server_cpus" "$connections" "$duration" "$(token_digest "$writer")" "$quota"
}
in_turn new new_server new_anchor

# Logins: wrk leaves up to $wrk_connections logins queued when it stops; the server finishes
# them before the next run.
wrk_lua "$scratch/login.lua" POST "$login_body" X-Quillmere-Version 200
run_wrk "$server_port" /api/login 1 "$wrk_connections" "$scratch/login.lua" >/dev/null
wait_idle "$server_pid" >/dev/null
login_server() {
  local rate bad errors
  read -r rate bad errors < <(run_wrk "$server_port" /api/login "$login_seconds" \
    "$wrk_connections" "$scratch/login.lua")
  wait_idle "$server_pid" >/dev/null
  echo "$rate $((bad + errors))"
}
login_anchor() { anchor_rate login "$server_cpus" "$connections" "$login_seconds" bench; }
in_turn login login_server login_anchor

echo
echo "postgres: server and anchor on $server_cpu_count CPUs ($server_cpus) with $connections connections each, PostgreSQL on $pg_cpus, wrk -t$wrk_threads on $load_cpus, in turn, best of $rounds"
# shellcheck disable=SC2154  # set by in_turn
{
  figure "POST /api/readnote, 1 KB note" "$read_server" "libpq, same statements" "$read_anchor" "/s" ">= 0.50"
  report_failures server "$read_server_failures"
  report_failures anchor "$read_anchor_failures"
  figure "POST /api/newnote, $writer_connections connections" "$new_server" "libpq, same statements" "$new_anchor" "/s" ">= 0.80"
  report_failures server "$new_server_failures"
  report_failures anchor "$new_anchor_failures"
  figure "POST /api/login under load" "$login_server" "libpq + scrypt, same statements" "$login_anchor" "/s" ">= 0.90"
  report_failures server "$login_server_failures"
  report_failures anchor "$login_anchor_failures"
}

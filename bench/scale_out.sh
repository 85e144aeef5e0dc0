#!/usr/bin/env bash
# Scale-out on one PostgreSQL database, in one run: 1 and 3 servers, each pinned to 4 CPUs of
# its own, PostgreSQL and wrk on the CPUs left. wrk spreads its connections over the
# servers' ports directly (one wrk per server, all at once), so no balancer takes CPUs.
#  - logins/s with 1 and with 3 servers, against bare scrypt on the same 4 and 12 CPUs (one
#    loop of 4 threads on each server's CPUs): the servers' gain from 1 to 3 divided by bare
#    scrypt's gain from 4 to 12 CPUs (aim: 0.9 or more). The machine shares its memory
#    bandwidth, so bare scrypt itself gains less than 3x;
#  - readnote/s of a 1 KB note likewise, against the bare libpq anchor (bench_postgres) on
#    each server's CPUs with as many connections as that server's pool (aim: 0.9 or more).
# On fewer than 15 CPUs each server gets fewer CPUs, and the script says so.
# Usage: bash bench/scale_out.sh   (BENCH_SECONDS, BENCH_ROUNDS (default 3 here),
#   BENCH_WRK_CONNECTIONS tune the runs; BENCH_SERVER measures another build)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=bench/postgres_lib.sh
source "$(dirname "$0")/postgres_lib.sh"

build_everything
for tool in bench_postgres hash_primitive; do
  if [ ! -x "$tools/$tool" ]; then
    say "$tool was not built: there is no anchor to measure against"
    exit 1
  fi
done

# Three servers of up to 4 CPUs each; at least 3 CPUs stay for PostgreSQL and wrk.
servers=3
read_cpus
count=${#all_cpus[@]}
per_server=$(((count - 3) / servers))
[ "$per_server" -gt 4 ] && per_server=4
if [ "$per_server" -lt 1 ]; then
  say "scale_out.sh needs at least $((servers + 3)) CPUs; this machine lets it use $count"
  exit 1
fi
[ "$per_server" -lt 4 ] && say "warning: $count CPUs only; each server gets $per_server instead of 4"
server_sets=()
for ((i = 0; i < servers; i++)); do server_sets+=("$(cpu_list $((i * per_server)) "$per_server")"); done
rest_from=$((servers * per_server))
rest_count=$((count - rest_from))
pg_cpus="$(cpu_list "$rest_from" "$rest_count")"
load_cpus="$pg_cpus"
say "servers on CPUs ${server_sets[*]}; PostgreSQL and wrk on $pg_cpus"

# Four kinds of run take turns here, and one slow moment of a shared machine in a run of
# logins spoils it: one round more than elsewhere.
rounds="${BENCH_ROUNDS:-3}"
login_seconds=$((duration * 2))
login_body='{"passwordchange":"","username":"bench","password":"pw"}'
note_bytes=1024
per_server_connections="$wrk_connections"

start_postgres "$pg_cpus"
server_database_url="$postgres_url"
server_secret_key="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
ports=() pids=() dirs=()
for ((i = 0; i < servers; i++)); do
  server_cpus="${server_sets[$i]}"
  server_init_db=$([ "$i" -eq 0 ] && echo yes || echo no)
  start_server "server$i" 1000000000000
  ports+=("$server_port") pids+=("$server_pid") dirs+=("$server_dir")
done
server_port="${ports[0]}" server_dir="${dirs[0]}"
fail() {
  say "$1 (server logs in $scratch/server*/server.log)"
  tail -n 20 "${dirs[0]}/server.log" >&2
  exit 1
}

token="$(signup bench)" || fail "sign-up failed"
api /api/newnote "{\"secretKey\":\"$token\",\"noteName\":\"bench note\"}" >/dev/null ||
  fail "newnote failed"
listing="$(api /api/listnotes "{\"secretKey\":\"$token\"}")" || fail "listnotes failed"
note_id="$(sed -n 's/^\[{"id":\([0-9]*\).*/\1/p' <<<"$listing")"
[ -n "$note_id" ] || fail "the listing holds no note"
content="$(head -c "$note_bytes" /dev/zero | tr '\0' 'q')"
api /api/editnote "{\"secretKey\":\"$token\",\"noteId\":$note_id,\"content\":\"$content\",\"title\":\"bench note\"}" \
  >/dev/null || fail "editnote failed"
read_body="{\"secretKey\":\"$token\",\"noteId\":$note_id}"
digest="$(token_digest "$token")"
# The token of one server works on every other: the same reply from each.
api /api/readnote "$read_body" >"$scratch/read.reply" || fail "readnote failed"
for port in "${ports[@]}"; do
  "$tools/bench_http" request "$port" POST /api/readnote --body "$read_body" >"$scratch/other.reply" ||
    fail "readnote on port $port failed"
  cmp -s "$scratch/read.reply" "$scratch/other.reply" || fail "the servers answer readnote differently"
  "$tools/bench_http" request "$port" POST /api/login --body "$login_body" \
    --header "X-Quillmere-Version: 200" >/dev/null || fail "login on port $port failed"
done
wrk_lua "$scratch/read.lua" POST "$read_body"
wrk_lua "$scratch/login.lua" POST "$login_body" X-Quillmere-Version 200

sum() { awk '{ rate += $1; failed += $2 } END { printf "%.2f %d\n", rate, failed }'; }

# on_servers N PATH SECONDS LUA: wrk on the first N servers at once, the same connections to
# each, the load CPUs' threads shared among them; prints "RATE FAILURES" summed.
on_servers() {
  local n="$1" path="$2" seconds="$3" lua="$4" i threads jobs=()
  threads=$((rest_count / n))
  [ "$threads" -lt 1 ] && threads=1
  for ((i = 0; i < n; i++)); do
    (
      wrk_threads=$threads
      read -r rate bad errors < <(run_wrk "${ports[$i]}" "$path" "$seconds" "$per_server_connections" "$lua")
      echo "$rate $((bad + errors))"
    ) >"$scratch/on-server.$i" &
    jobs+=($!)
  done
  for i in "${jobs[@]}"; do wait "$i" || true; done
  for ((i = 0; i < n; i++)); do cat "$scratch/on-server.$i"; done | sum
}

# Logins the servers left queued when wrk stopped are finished before anything else runs.
drain() {
  local pid
  for pid in "${pids[@]}"; do wait_idle "$pid" >/dev/null; done
}

logins_on() {
  local measured
  measured="$(on_servers "$1" /api/login "$login_seconds" "$scratch/login.lua")"
  drain
  echo "$measured"
}

# scrypt_on N: bare scrypt, a loop of per_server threads on each of the first N servers' CPUs
# at once; prints "RATE 0".
scrypt_on() {
  local n="$1" i jobs=()
  for ((i = 0; i < n; i++)); do
    taskset -c "${server_sets[$i]}" "$tools/hash_primitive" "$per_server" "$login_seconds" |
      sed -n 's/.*: \([0-9.]*\) hashes\/s.*/\1 0/p' >"$scratch/scrypt.$i" &
    jobs+=($!)
  done
  for i in "${jobs[@]}"; do wait "$i" || true; done
  for ((i = 0; i < n; i++)); do cat "$scratch/scrypt.$i"; done | sum
}

reads_on() { on_servers "$1" /api/readnote "$duration" "$scratch/read.lua"; }

# anchor_reads_on N: the readnote anchor on each of the first N servers' CPUs at once, with
# that server's connections; prints "RATE ERRORS".
anchor_reads_on() {
  local n="$1" i jobs=()
  for ((i = 0; i < n; i++)); do
    anchor_rate readnote "${server_sets[$i]}" "${pool_sizes[$i]}" "$duration" "$digest" \
      "$note_id" >"$scratch/anchor.$i" &
    jobs+=($!)
  done
  for i in "${jobs[@]}"; do wait "$i" || true; done
  for ((i = 0; i < n; i++)); do cat "$scratch/anchor.$i"; done | sum
}

# measure_all STEP...: $rounds rounds of every step, the order reversed every other round;
# the best rate of each step into best[STEP], failures added into failures[STEP].
declare -A best failures
measure_all() {
  local steps=("$@") order step round i rate failed
  for step in "${steps[@]}"; do best[$step]=0 failures[$step]=0; done
  for round in $(seq "$rounds"); do
    order=()
    if [ $((round % 2)) -eq 1 ]; then
      order=("${steps[@]}")
    else
      for ((i = ${#steps[@]} - 1; i >= 0; i--)); do order+=("${steps[$i]}"); done
    fi
    for step in "${order[@]}"; do
      read -r rate failed < <(eval "$step")
      best[$step]="$(max "${best[$step]}" "${rate:-0}")"
      failures[$step]=$((failures[$step] + ${failed:-1}))
    done
  done
}

on_servers 1 /api/login 1 "$scratch/login.lua" >/dev/null
on_servers "$servers" /api/readnote 1 "$scratch/read.lua" >/dev/null
drain
# After that second of load every pool has opened its connections; each readnote anchor gets
# as many as its server holds.
pool_sizes=()
for pid in "${pids[@]}"; do pool_sizes+=("$(database_connections "$pid")"); done
for size in "${pool_sizes[@]}"; do
  [ "$size" -ge 1 ] || fail "a server holds no connection to PostgreSQL (pools: ${pool_sizes[*]})"
done
measure_all "logins_on 1" "logins_on $servers" "scrypt_on 1" "scrypt_on $servers"
measure_all "reads_on 1" "reads_on $servers" "anchor_reads_on 1" "anchor_reads_on $servers"

gain() { ratio "${best[$2]}" "${best[$1]}"; }
line() {
  printf '%-44s %12s /s%s\n' "$1" "${best[$2]}" "$([ "${failures[$2]}" -eq 0 ] || echo "   (${failures[$2]} non-2xx replies or errors)")"
}
cpus_of_all="$((servers * per_server))"
echo
echo "scale-out: up to $servers servers of $per_server CPUs (${server_sets[*]}), PostgreSQL and wrk on $pg_cpus, pools of ${pool_sizes[*]} connections, $per_server_connections wrk connections per server, best of $rounds"
line "POST /api/login, 1 server" "logins_on 1"
line "POST /api/login, $servers servers" "logins_on $servers"
line "bare scrypt, $per_server CPUs" "scrypt_on 1"
line "bare scrypt, $cpus_of_all CPUs" "scrypt_on $servers"
login_gain="$(gain "logins_on 1" "logins_on $servers")"
scrypt_gain="$(gain "scrypt_on 1" "scrypt_on $servers")"
figure "login gain, 1 -> $servers servers" "$login_gain" "bare scrypt gain, $per_server -> $cpus_of_all CPUs" \
  "$scrypt_gain" "x" ">= 0.90"
line "POST /api/readnote, 1 server" "reads_on 1"
line "POST /api/readnote, $servers servers" "reads_on $servers"
line "libpq anchor, $per_server CPUs" "anchor_reads_on 1"
line "libpq anchor, $cpus_of_all CPUs" "anchor_reads_on $servers"
read_gain="$(gain "reads_on 1" "reads_on $servers")"
anchor_gain="$(gain "anchor_reads_on 1" "anchor_reads_on $servers")"
figure "readnote gain, 1 -> $servers servers" "$read_gain" "libpq anchor gain, $per_server -> $cpus_of_all CPUs" \
  "$anchor_gain" "x" ">= 0.90"

#!/usr/bin/env bash
# SQLite does not regress: the server of this checkout against the server built from an
# earlier revision, both on SQLite, in one run, pinned to the same CPUs and measured in turn
# (the order flips every round, so a drift of the shared machine favours neither):
#  - GET /api/version, requests/s;
#  - POST /api/readnote of a 1 KB note, requests/s (both servers must answer the same bytes);
#  - POST /api/newnote from 32 connections, a fresh account on each server every round.
# Aim: each ratio (this checkout / baseline) 0.95 or more.
# Usage: bash bench/sqlite_regression.sh
#   BENCH_BASELINE: the revision to compare with, built once into $build/baseline-<commit>;
#     default b4ff4c2, the main line just before the storage seam and the PostgreSQL engine
#     landed (it already writes with synchronous FULL, as the server now does; e3ec629,
#     before all of this round's work, does not, so its newnote is about twice as fast)
#   BENCH_SERVER: another build to measure in place of this checkout's
#   BENCH_SECONDS, BENCH_ROUNDS (default 5 here), BENCH_WRK_THREADS, BENCH_WRK_CONNECTIONS
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

rounds="${BENCH_ROUNDS:-5}"
baseline_revision="${BENCH_BASELINE:-b4ff4c2}"
note_bytes=1024
writer_connections=32

build_everything
current_bin="$server_bin"

# The baseline's sources come from `git archive`, so the checkout and its worktrees are left
# as they are; the binary and its schema are kept for later runs.
if ! baseline_commit="$(git -C "$root" rev-parse --verify --quiet "$baseline_revision^{commit}")"; then
  say "BENCH_BASELINE=$baseline_revision is not a revision of $root"
  exit 1
fi
baseline_build="$build/baseline-${baseline_commit:0:12}"
if [ ! -x "$baseline_build/quillmere" ] || [ ! -f "$baseline_build/schema.sql" ]; then
  say "building the baseline server of $baseline_revision (${baseline_commit:0:12}) in $baseline_build"
  rm -rf "$baseline_build"
  mkdir -p "$scratch/baseline-source"
  git -C "$root" archive "$baseline_commit" | tar -x -C "$scratch/baseline-source"
  if ! {
    cmake -S "$scratch/baseline-source" -B "$baseline_build" -DCMAKE_BUILD_TYPE=Release \
      -DQUILLMERE_TESTS=OFF &&
      cmake --build "$baseline_build" -j "$build_jobs" --target quillmere
  } >"$scratch/baseline-build.log" 2>&1; then
    tail -n 40 "$scratch/baseline-build.log" >&2
    rm -rf "$baseline_build"
    say "the baseline build failed"
    exit 1
  fi
  cp "$scratch/baseline-source/schema.sql" "$baseline_build/schema.sql"
fi

split_cpus

sides=(current baseline)
declare -A port dir pid
fail() {
  say "$1"
  for side in "${sides[@]}"; do
    [ -n "${dir[$side]:-}" ] && tail -n 5 "${dir[$side]}/server.log" >&2
  done
  exit 1
}

# Both servers run the whole time, each idle while the other is measured.
server_bin="$baseline_build/quillmere" server_schema="$baseline_build/schema.sql"
start_server baseline 1000000000000
port[baseline]=$server_port dir[baseline]=$server_dir pid[baseline]=$server_pid
server_bin="$current_bin" server_schema=""
start_server current 1000000000000
port[current]=$server_port dir[current]=$server_dir pid[current]=$server_pid

use() { server_port="${port[$1]}"; }

# The reading account on each server: one note holding 1 KB of content.
content="$(head -c "$note_bytes" /dev/zero | tr '\0' 'q')"
declare -A read_lua
for side in "${sides[@]}"; do
  use "$side"
  token="$(signup bench)" || fail "sign-up on the $side server failed"
  api /api/newnote "{\"secretKey\":\"$token\",\"noteName\":\"bench note\"}" >/dev/null ||
    fail "newnote on the $side server failed"
  listing="$(api /api/listnotes "{\"secretKey\":\"$token\"}")" || fail "listnotes failed"
  note_id="$(sed -n 's/^\[{"id":\([0-9]*\).*/\1/p' <<<"$listing")"
  [ -n "$note_id" ] || fail "the $side server lists no note"
  api /api/editnote "{\"secretKey\":\"$token\",\"noteId\":$note_id,\"content\":\"$content\",\"title\":\"bench note\"}" \
    >/dev/null || fail "editnote on the $side server failed"
  body="{\"secretKey\":\"$token\",\"noteId\":$note_id}"
  api /api/readnote "$body" --save-content-type "$scratch/$side.type" >"$scratch/$side.reply" ||
    fail "readnote on the $side server failed"
  read_lua[$side]="$scratch/read-$side.lua"
  wrk_lua "${read_lua[$side]}" POST "$body"
  "$tools/bench_http" request "${port[$side]}" GET /api/version >"$scratch/$side.version"
done
if ! cmp -s "$scratch/current.reply" "$scratch/baseline.reply" ||
  ! cmp -s "$scratch/current.type" "$scratch/baseline.type"; then
  fail "the two servers answer readnote differently"
fi
if ! cmp -s "$scratch/current.version" "$scratch/baseline.version"; then
  say "note: the servers answer GET /api/version with different bodies:" \
    "$(cat "$scratch/current.version") / $(cat "$scratch/baseline.version")"
fi

declare -A best failures lua this_round
# in_turn PATH CONNECTIONS [PREPARE]: best requests/s of each side into best[side], failures
# into failures[side], the ratio of each round's two runs into round_ratios; the Lua script
# of each side in lua[side]. PREPARE, when given, runs before each round (a fresh account,
# say).
in_turn() {
  local path="$1" connections="$2" prepare="${3:-}" side rate bad errors order
  for side in "${sides[@]}"; do
    best[$side]=0 failures[$side]=0
  done
  round_ratios=()
  if [ -z "$prepare" ]; then
    for side in "${sides[@]}"; do
      run_wrk "${port[$side]}" "$path" 1 "$connections" "${lua[$side]:-}" >/dev/null
    done
  fi
  for round in $(seq "$rounds"); do
    [ -n "$prepare" ] && "$prepare" "$round"
    order=(current baseline)
    [ $((round % 2)) -eq 0 ] && order=(baseline current)
    for side in "${order[@]}"; do
      read -r rate bad errors < <(run_wrk "${port[$side]}" "$path" "$duration" "$connections" "${lua[$side]:-}")
      failures[$side]=$((failures[$side] + bad + errors))
      best[$side]="$(max "${best[$side]}" "$rate")"
      this_round[$side]="$rate"
    done
    round_ratios+=("$(ratio "${this_round[current]}" "${this_round[baseline]}")")
  done
}

# The median of round_ratios: the two runs of a round meet nearly the same moments of the
# machine, so their ratio is steadier than either run.
median_ratio() { printf '%s\n' "${round_ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { print r[int((NR + 1) / 2)] }'; }

report() {
  local label="$1" unit="$2"
  figure "$label" "${best[current]}" "baseline $baseline_revision" "${best[baseline]}" "$unit" ">= 0.95"
  echo "  ratio of each round's two runs: ${round_ratios[*]} (median $(median_ratio))"
  report_failures "this checkout" "${failures[current]}"
  report_failures baseline "${failures[baseline]}"
}

lua=()
in_turn /api/version "$wrk_connections"
version_report="$(report "GET /api/version" "req/s")"

lua[current]="${read_lua[current]}" lua[baseline]="${read_lua[baseline]}"
in_turn /api/readnote "$wrk_connections"
read_report="$(report "POST /api/readnote, 1 KB note" "req/s")"

new_account() {
  local side token
  for side in "${sides[@]}"; do
    use "$side"
    token="$(signup "writer$1")" || fail "sign-up on the $side server failed"
    lua[$side]="$scratch/new-$side.lua"
    wrk_lua "${lua[$side]}" POST "{\"secretKey\":\"$token\",\"noteName\":\"t\"}"
  done
}
in_turn /api/newnote "$writer_connections" new_account
new_report="$(report "POST /api/newnote, $writer_connections connections" "req/s")"

described="$(git -C "$root" describe --always --dirty 2>/dev/null || echo "?")"
echo
echo "SQLite regression: $([ -n "${BENCH_SERVER:-}" ] && echo "$BENCH_SERVER" || echo "this checkout ($described)") vs baseline $baseline_revision (${baseline_commit:0:12})"
echo "both on $server_cpu_count CPUs ($server_cpus), wrk -t$wrk_threads on $load_cpus, in turn, best of $rounds x ${duration}s"
printf '%s\n' "$version_report" "$read_report" "$new_report"

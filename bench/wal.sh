#!/usr/bin/env bash
# The write-ahead log under sustained reads and writes together: POST /api/readnote from
# 128 connections and POST /api/newnote from 32, at once, for BENCH_WAL_SECONDS (default 20),
# while the frames in the log (from its index's header in database.db-shm) and the size of
# database.db-wal are sampled four times a second. Readers that never let go of the log would
# keep checkpoints from copying all of it, the log would never start over from its beginning,
# and it would grow for as long as the writes go on. Prints the most frames seen in each
# quarter of the run and the file's size at the end (aim: under 4,000 frames, 16 MiB of 4 KiB
# pages, in every quarter; checkpoints start at 1,000).
# Usage: bash bench/wal.sh   (BENCH_WAL_SECONDS, BENCH_SERVER as in lib.sh)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_everything
split_cpus

seconds="${BENCH_WAL_SECONDS:-20}"
start_server wal 1000000000000000
fail() {
  say "$1 (server log: $server_dir/server.log)"
  exit 1
}
reader="$(signup reader)" || fail "sign-up failed"
api /api/newnote "{\"secretKey\":\"$reader\",\"noteName\":\"read me\"}" >/dev/null || fail "newnote failed"
listing="$(api /api/listnotes "{\"secretKey\":\"$reader\"}")" || fail "listnotes failed"
note_id="$(sed -n 's/^\[{"id":\([0-9]*\).*/\1/p' <<<"$listing")"
writer="$(signup writer)" || fail "sign-up failed"
wrk_lua "$scratch/read.lua" POST "{\"secretKey\":\"$reader\",\"noteId\":$note_id}"
wrk_lua "$scratch/new.lua" POST "{\"secretKey\":\"$writer\",\"noteName\":\"t\"}"

run_wrk "$server_port" /api/readnote "$seconds" 128 "$scratch/read.lua" >"$scratch/read.out" &
started_pids+=($!)
run_wrk "$server_port" /api/newnote "$seconds" 32 "$scratch/new.lua" >"$scratch/new.out" &
started_pids+=($!)
samples=$((seconds * 4))
for i in $(seq "$samples"); do
  printf "%s %s\n" "$(stat -c %s "$server_dir/database.db-wal" 2>/dev/null || echo 0)" "$(od -An -tu4 -j16 -N4 "$server_dir/database.db-shm" | tr -d " ")"
  sleep 0.25
done >"$scratch/wal.sizes"
wait "${started_pids[-1]}" "${started_pids[-2]}" 2>/dev/null || true

read -r read_rate read_bad read_errors <"$scratch/read.out"
read -r new_rate new_bad new_errors <"$scratch/new.out"
echo
echo "wal: server on $server_cpu_count CPUs ($server_cpus), ${seconds}s of readnote (128 connections) and newnote (32) at once"
printf '  readnote %s req/s (%d failures), newnote %s /s (%d failures)\n' "$read_rate" \
  $((read_bad + read_errors)) "$new_rate" $((new_bad + new_errors))
awk -v n="$samples" '
  { frames[NR] = $2; size = $1 }
  END {
    worst = 0
    for (q = 0; q < 4; q++) {
      top = 0
      for (i = int(q * n / 4) + 1; i <= int((q + 1) * n / 4); i++) if (frames[i] > top) top = frames[i]
      if (top > worst) worst = top
      printf "  most frames in the log in quarter %d: %6d\n", q + 1, top
    }
    printf "  database.db-wal at the end: %.2f MiB\n", size / 1048576
    printf "  %s (aim: under 4000 frames in every quarter)\n", worst < 4000 ? "bounded" : "NOT BOUNDED"
  }' "$scratch/wal.sizes"

#!/usr/bin/env bash
# Memory of large uploads: BENCH_IMPORTS (default 50) clients send POST /api/importnotes at
# once, each body just under the 64 MiB limit (notes of 64 KiB). Reports the server's peak
# resident memory over the run against 1 GiB (aim: at most 1.00x), its resident memory before,
# the wall time, and checks that every import answered 200 and stored all its notes.
# Bodies beyond the server's memory budget wait under TCP flow control; none is refused.
# Needs about BENCH_IMPORTS x 64 MiB of disk for the database in $TMPDIR.
# Usage: bash bench/import_memory.sh   (BENCH_IMPORTS, BENCH_SERVER as in README.md)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_everything
split_cpus

imports="${BENCH_IMPORTS:-50}"
body_limit=$((64 * 1024 * 1024))
note_bytes=65536
aim_kib=$((1024 * 1024))

start_server imports 1000000000000
fail() {
  say "$1 (server log: $server_dir/server.log)"
  tail -n 20 "$server_dir/server.log" >&2
  exit 1
}

token="$(signup importer)" || fail "sign-up failed"
# As many notes as fit under the limit: each costs its content and about 150 bytes of keys,
# times and escaped quotes.
count=$(((body_limit - 4096) / (note_bytes + 160)))
"$tools/bench_http" import-body "$token" "$count" "$note_bytes" >"$scratch/import.body"
body_bytes="$(stat -c %s "$scratch/import.body")"
[ "$body_bytes" -le "$body_limit" ] || fail "the import body has $body_bytes bytes, over the limit"

sleep 0.5
base_kib="$(rss_kib "$server_pid")"
reset_hwm "$server_pid"
read -r _ wall _ ok _ failed < <(taskset -c "$load_cpus" "$tools/bench_http" parallel \
  "$server_port" "$imports" POST /api/importnotes --body-file "$scratch/import.body" \
  --limit 900 || true)
peak_kib="$(hwm_kib "$server_pid")"
after_kib="$(rss_kib "$server_pid")"

info="$(api /api/userinfo "{\"secretKey\":\"$token\"}")" || fail "userinfo failed"
stored="$(sed -n 's/.*"notecount":\([0-9]*\).*/\1/p' <<<"$info")"

echo
echo "import memory: server on $server_cpu_count CPUs ($server_cpus), $imports clients at once"
echo "  each body $((body_bytes / 1024)) KiB: $count notes of $note_bytes bytes"
figure "peak RSS, $imports parallel imports" "$((peak_kib / 1024))" "1 GiB" "$((aim_kib / 1024))" \
  "MiB" "<= 1.00"
printf '  resident before %d MiB, after %d MiB; wall time %s s; %s imports ok, %s failed\n' \
  "$((base_kib / 1024))" "$((after_kib / 1024))" "${wall:-?}" "${ok:-0}" "${failed:-$imports}"
[ "${ok:-0}" -eq "$imports" ] || fail "not every import answered 200"
[ "$stored" -eq $((imports * count)) ] || fail "$stored notes stored, not $((imports * count))"

#!/usr/bin/env bash
# The memory an export on PostgreSQL adds to the server at its peak: 10,000 notes of 1 KB
# (about 11 MB of reply), read from a cursor a few rows at a time while the reply is sent
# (aim: under 8 MiB); the first export runs before the peak is taken, so the figure is the
# export's own, not the first use of the connection and the allocator. Also its rate, beside
# the same export on SQLite in the same run (no aim: a figure to compare builds by).
# Usage: bash bench/postgres_export.sh   (BENCH_ROUNDS, BENCH_SERVER as in the other scripts)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=bench/postgres_lib.sh
source "$(dirname "$0")/postgres_lib.sh"

export_count=10000
export_note_bytes=1024

build_everything
read_cpus
count=${#all_cpus[@]}
share=$((count / 2))
[ "$share" -gt 4 ] && share=4
if [ "$share" -lt 1 ]; then
  server_cpu_count=$count server_cpus="$(cpu_list 0 "$count")" pg_cpus="$server_cpus"
else
  server_cpu_count=$share server_cpus="$(cpu_list 0 "$share")" pg_cpus="$(cpu_list "$share" "$share")"
fi
say "server on CPUs $server_cpus; PostgreSQL on $pg_cpus"

fail() {
  say "$1 (server log: $server_dir/server.log)"
  tail -n 20 "$server_dir/server.log" >&2
  exit 1
}

# measure NAME: imports the notes into a fresh account of the running server, then exports
# them $rounds times; sets NAME_peak_mib and NAME_rate (notes/s, the best export).
measure() {
  local name="$1" exporter exported before seconds best=0
  exporter="$(signup "exporter$name")" || fail "sign-up failed"
  "$tools/bench_http" import-body "$exporter" "$export_count" "$export_note_bytes" >"$scratch/import.body"
  "$tools/bench_http" request "$server_port" POST /api/importnotes \
    --body-file "$scratch/import.body" --quiet || fail "importnotes failed"
  "$tools/bench_http" request "$server_port" POST /api/exportnotes \
    --body "{\"secretKey\":\"$exporter\"}" >"$scratch/export-$name.reply" || fail "exportnotes failed"
  exported="$(grep -o '"id":' "$scratch/export-$name.reply" | wc -l)"
  [ "$exported" -eq "$export_count" ] || fail "the export holds $exported notes, not $export_count"
  before="$(rss_kib "$server_pid")"
  reset_hwm "$server_pid"
  for _ in $(seq "$rounds"); do
    seconds="$("$tools/bench_http" request "$server_port" POST /api/exportnotes \
      --body "{\"secretKey\":\"$exporter\"}" --repeat 5 --quiet 2>&1 |
      sed -n 's/^min_s \([0-9.]*\).*/\1/p')"
    [ -n "$seconds" ] || fail "exportnotes failed"
    [ "$best" = 0 ] && best="$seconds"
    best="$(awk -v a="$best" -v b="$seconds" 'BEGIN { print (b < a ? b : a) }')"
  done
  printf -v "${name}_peak_mib" '%s' \
    "$(awk -v a="$(hwm_kib "$server_pid")" -v b="$before" 'BEGIN { printf "%.1f", (a - b) / 1024 }')"
  printf -v "${name}_rate" '%s' "$(awk -v n="$export_count" -v s="$best" 'BEGIN { printf "%.0f", n / s }')"
}

start_postgres "$pg_cpus"
server_database_url="$postgres_url"
start_server postgres 1000000000000
measure postgres
server_database_url=""
start_server sqlite 1000000000000
measure sqlite

echo
echo "export on PostgreSQL: server on $server_cpu_count CPUs ($server_cpus), PostgreSQL on $pg_cpus, best of $rounds x 5"
# shellcheck disable=SC2154  # set by measure
{
  figure "export of $export_count notes on PostgreSQL" "$postgres_rate" "the same on SQLite" "$sqlite_rate" "notes/s" "none"
  printf '%-44s %12s MiB   (aim: under 8 MiB)\n' "memory the PostgreSQL export adds at its peak" "$postgres_peak_mib"
  printf '%-44s %12s MiB\n' "memory the SQLite export adds at its peak" "$sqlite_peak_mib"
}

#!/usr/bin/env bash
# The note routes against their anchors, in one run, the server on the same CPUs as each
# anchor:
#  - POST /api/readnote of a 1 KB note, requests/s, against nginx answering the
#    byte-identical reply with the same content type (aim: 0.4x or better);
#  - POST /api/listnotes of 100 notes likewise (aim: 0.15x or better);
#  - POST /api/newnote from 32 connections against the bare SQLite autocommit insert rate of
#    8 threads with the server's settings, synchronous FULL included: every answered write is
#    on disk (aim: 0.8x or better, with no errors);
#  - the time to export 10,000 notes against the bare export query stepped fully (aim: at
#    most 3x), and the time of one import of 10,000 notes (aim: well under a second).
# Usage: bash bench/notes.sh   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WRK_THREADS tune the runs)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_everything
split_cpus

note_bytes=1024
list_count=100
writer_connections=32
anchor_threads=8
export_count=10000
export_note_bytes=1024

# A quota no run of this script can reach.
start_server notes 1000000000000
fail() {
  say "$1 (server log: $server_dir/server.log)"
  tail -n 20 "$server_dir/server.log" >&2
  exit 1
}

# The reading account: 100 notes, the newest holding 1 KB of content.
token="$(signup bench)" || fail "sign-up failed"
api /api/newnote "{\"secretKey\":\"$token\",\"noteName\":\"bench note\"}" --repeat "$list_count" \
  --quiet 2>/dev/null || fail "newnote failed"
listing="$(api /api/listnotes "{\"secretKey\":\"$token\"}")" || fail "listnotes failed"
note_id="$(sed -n 's/^\[{"id":\([0-9]*\).*/\1/p' <<<"$listing")"
[ -n "$note_id" ] || fail "the listing holds no note"
content="$(head -c "$note_bytes" /dev/zero | tr '\0' 'q')"
api /api/editnote "{\"secretKey\":\"$token\",\"noteId\":$note_id,\"content\":\"$content\",\"title\":\"bench note\"}" \
  >/dev/null || fail "editnote failed"

read_body="{\"secretKey\":\"$token\",\"noteId\":$note_id}"
list_body="{\"secretKey\":\"$token\"}"
api /api/readnote "$read_body" --save-content-type "$scratch/read.type" >"$scratch/read.reply" ||
  fail "readnote failed"
api /api/listnotes "$list_body" --save-content-type "$scratch/list.type" >"$scratch/list.reply" ||
  fail "listnotes failed"
listed="$(grep -o '"id":' "$scratch/list.reply" | wc -l)"
[ "$listed" -eq "$list_count" ] || fail "the listing holds $listed notes, not $list_count"

start_nginx "$(nginx_return /api/readnote "$(cat "$scratch/read.type")" "$scratch/read.reply")
$(nginx_return /api/listnotes "$(cat "$scratch/list.type")" "$scratch/list.reply")"
for route in readnote listnotes; do
  [ "$route" = readnote ] && body="$read_body" || body="$list_body"
  "$tools/bench_http" request "$nginx_port" POST "/api/$route" --body "$body" \
    --save-content-type "$scratch/nginx.type" >"$scratch/nginx.reply"
  if ! cmp -s "$scratch/nginx.reply" "$scratch/${route%note*}.reply" ||
    ! cmp -s "$scratch/nginx.type" "$scratch/${route%note*}.type"; then
    fail "nginx does not answer /api/$route with the server's bytes"
  fi
done

wrk_lua "$scratch/read.lua" POST "$read_body"
wrk_lua "$scratch/list.lua" POST "$list_body"
read -r read_rate read_failures read_nginx read_nginx_failures < <(
  best_rates_in_turn "$server_port" "$nginx_port" /api/readnote "$wrk_connections" "$scratch/read.lua")
read -r list_rate list_failures list_nginx list_nginx_failures < <(
  best_rates_in_turn "$server_port" "$nginx_port" /api/listnotes "$wrk_connections" "$scratch/list.lua")

# Creation: a fresh account for each round, so every round starts from an empty account, as
# the anchor starts from an empty file.
new_rate=0 new_failures=0 anchor_rate=0 anchor_errors=0
for round in $(seq "$rounds"); do
  read -r _ rate _ _ _ errors < <(taskset -c "$server_cpus" "$tools/bench_sqlite" insert \
    "$scratch/anchor.db" "$root/schema.sql" "$anchor_threads" "$duration" || true)
  anchor_rate="$(max "$anchor_rate" "${rate:-0}")"
  anchor_errors=$((anchor_errors + ${errors:-1}))
  writer="$(signup "writer$round")" || fail "sign-up failed"
  wrk_lua "$scratch/new.lua" POST "{\"secretKey\":\"$writer\",\"noteName\":\"t\"}"
  read -r rate bad errors < <(run_wrk "$server_port" /api/newnote "$duration" \
    "$writer_connections" "$scratch/new.lua")
  new_failures=$((new_failures + bad + errors))
  new_rate="$(max "$new_rate" "$rate")"
done

# Export and import of 10,000 notes of 1 KB.
exporter="$(signup exporter)" || fail "sign-up failed"
"$tools/bench_http" import-body "$exporter" "$export_count" "$export_note_bytes" >"$scratch/import.body"
import_seconds="$("$tools/bench_http" request "$server_port" POST /api/importnotes \
  --body-file "$scratch/import.body" --timing --quiet 2>&1 | sed -n 's/^min_s \([0-9.]*\).*/\1/p')"
[ -n "$import_seconds" ] || fail "importnotes failed"
"$tools/bench_http" request "$server_port" POST /api/exportnotes \
  --body "{\"secretKey\":\"$exporter\"}" >"$scratch/export.reply" || fail "exportnotes failed"
exported="$(grep -o '"id":' "$scratch/export.reply" | wc -l)"
[ "$exported" -eq "$export_count" ] || fail "the export holds $exported notes, not $export_count"
export_seconds=0 query_seconds=0
for _ in $(seq "$rounds"); do
  seconds="$("$tools/bench_http" request "$server_port" POST /api/exportnotes \
    --body "{\"secretKey\":\"$exporter\"}" --repeat 5 --quiet 2>&1 |
    sed -n 's/^min_s \([0-9.]*\).*/\1/p')"
  [ "$export_seconds" = 0 ] && export_seconds="$seconds"
  export_seconds="$(awk -v a="$export_seconds" -v b="$seconds" 'BEGIN { print (b < a ? b : a) }')"
  read -r _ rows _ seconds _ < <(taskset -c "$server_cpus" "$tools/bench_sqlite" export \
    "$server_dir/database.db" exporter 5)
  [ "$rows" -eq "$export_count" ] || fail "the bare query found $rows notes"
  [ "$query_seconds" = 0 ] && query_seconds="$seconds"
  query_seconds="$(awk -v a="$query_seconds" -v b="$seconds" 'BEGIN { print (b < a ? b : a) }')"
done

echo
echo "notes: server on $server_cpu_count CPUs ($server_cpus), wrk -t$wrk_threads on $load_cpus, best of $rounds x ${duration}s"
figure "POST /api/readnote, 1 KB note" "$read_rate" "nginx, same reply" "$read_nginx" "req/s" ">= 0.40"
report_failures server "$read_failures"
report_failures nginx "$read_nginx_failures"
figure "POST /api/listnotes, $list_count notes" "$list_rate" "nginx, same reply" "$list_nginx" "req/s" ">= 0.15"
report_failures server "$list_failures"
report_failures nginx "$list_nginx_failures"
figure "POST /api/newnote, $writer_connections connections" "$new_rate" "SQLite insert FULL, $anchor_threads threads" \
  "$anchor_rate" "/s" ">= 0.80"
echo "  newnote: $new_failures non-2xx replies or socket errors; bare inserts: $anchor_errors errors"
figure "export of $export_count notes, time" "$export_seconds" "bare export query" "$query_seconds" "s" "<= 3.00"
printf '%-44s %12s s     (aim: well under 1 s)\n' "import of $export_count notes, time" "$import_seconds"

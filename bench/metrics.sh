#!/usr/bin/env bash
# What the metrics cost: GET /api/version and POST /api/readnote of a 1 KB note, requests/s,
# on a server with its metrics listener on (and scraped once a second, as Prometheus would)
# against the same build without it, in one run, their rounds taken in turn on the same CPUs
# (aim: within 3 %).
# Usage: bash bench/metrics.sh   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WRK_THREADS tune the runs)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_everything
split_cpus

fail() {
  say "$1 (server log: $server_dir/server.log)"
  exit 1
}

# A server with a 1 KB note to read; sets read_body_<name>.
prepare() {
  local name="$1" token listing note_id content
  start_server "$name" 1000000000
  token="$(signup bench)" || fail "sign-up failed"
  api /api/newnote "{\"secretKey\":\"$token\",\"noteName\":\"bench note\"}" >/dev/null ||
    fail "newnote failed"
  listing="$(api /api/listnotes "{\"secretKey\":\"$token\"}")" || fail "listnotes failed"
  note_id="$(sed -n 's/^\[{"id":\([0-9]*\).*/\1/p' <<<"$listing")"
  content="$(head -c 1024 /dev/zero | tr '\0' 'q')"
  api /api/editnote \
    "{\"secretKey\":\"$token\",\"noteId\":$note_id,\"content\":\"$content\",\"title\":\"t\"}" \
    >/dev/null || fail "editnote failed"
  printf -v "read_body_$name" '%s' "{\"secretKey\":\"$token\",\"noteId\":$note_id}"
}

prepare plain
plain_port="$server_port"
metrics_port="$(free_port)"
server_extra_config="METRICS_PORT = $metrics_port" prepare metered
metered_port="$server_port"
metered_pid="$server_pid"
curl -fsS "http://127.0.0.1:$metrics_port/metrics" | grep -q '^quillmere_http_requests_total' ||
  fail "the metrics listener does not answer"

# A scrape a second while the runs go on, as Prometheus would.
(while kill -0 "$metered_pid" 2>/dev/null; do
  curl -fsS -o /dev/null "http://127.0.0.1:$metrics_port/metrics" || true
  sleep 1
done) &
started_pids+=("$!")

# Each server reads its own note: the bodies differ, so each has its own script.
read -r version_metered version_metered_failures version_plain version_plain_failures < <(
  best_rates_in_turn "$metered_port" "$plain_port" /api/version "$wrk_connections")
# shellcheck disable=SC2154  # set by prepare
wrk_lua "$scratch/read_plain.lua" POST "$read_body_plain"
# shellcheck disable=SC2154
wrk_lua "$scratch/read_metered.lua" POST "$read_body_metered"
read_metered=0 read_plain=0 read_failures=0
run_wrk "$metered_port" /api/readnote 1 "$wrk_connections" "$scratch/read_metered.lua" >/dev/null
run_wrk "$plain_port" /api/readnote 1 "$wrk_connections" "$scratch/read_plain.lua" >/dev/null
for _ in $(seq "$rounds"); do
  read -r rate bad errors < <(run_wrk "$metered_port" /api/readnote "$duration" \
    "$wrk_connections" "$scratch/read_metered.lua")
  read_failures=$((read_failures + bad + errors))
  read_metered="$(max "$read_metered" "$rate")"
  read -r rate bad errors < <(run_wrk "$plain_port" /api/readnote "$duration" \
    "$wrk_connections" "$scratch/read_plain.lua")
  read_failures=$((read_failures + bad + errors))
  read_plain="$(max "$read_plain" "$rate")"
done

scraped="$(curl -fsS "http://127.0.0.1:$metrics_port/metrics" |
  awk '/^quillmere_http_requests_total\{code="200",route="\/api\/readnote"\}/ { print $2 }')"
say "server CPUs $server_cpus, load CPUs $load_cpus; the metered server counted $scraped readnote replies"
printf '%-40s %12s %12s %8s\n' "route" "metrics on" "metrics off" "ratio"
printf '%-40s %12.0f %12.0f %8s\n' "GET /api/version (req/s)" "$version_metered" \
  "$version_plain" "$(ratio "$version_metered" "$version_plain")"
printf '%-40s %12.0f %12.0f %8s\n' "POST /api/readnote 1 KB (req/s)" "$read_metered" \
  "$read_plain" "$(ratio "$read_metered" "$read_plain")"
failures=$((version_metered_failures + version_plain_failures + read_failures))
[ "$failures" -eq 0 ] || { say "$failures failed requests"; exit 1; }

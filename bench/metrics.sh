#!/usr/bin/env bash
# What the metrics cost: GET /api/version and POST /api/readnote of a 1 KB note, requests/s
# and CPU time per request, on a server with its metrics listener on (and scraped once a
# second, as Prometheus would) against the same build without it, in one run, their rounds
# taken in turn on the same CPUs (aim: within 3 %).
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
plain_pid="$server_pid"
metrics_port="$(free_port)"
server_extra_config="METRICS_PORT = $metrics_port" prepare metered
metered_port="$server_port"
metered_pid="$server_pid"
curl -fsS "http://127.0.0.1:$metrics_port/metrics" | grep -q '^quillmere_http_requests_total' ||
  fail "the metrics listener does not answer"

# A scrape a second while the runs go on, as Prometheus would.
(while kill -0 "$metered_pid" 2>/dev/null; do
  curl -fsS -o /dev/null "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null || true
  sleep 1
done) &
started_pids+=("$!")

# Both routes on both servers, their rounds in turn. Each side's best requests/s, and its CPU
# time per request over all rounds (less moved than the rate by what else the machine runs).
declare -A best ticks requests
failures=0
measure() {  # measure SIDE PORT PID PATH [LUA]
  local side="$1" port="$2" pid="$3" path="$4" lua="${5:-}" before rate bad errors
  before="$(cpu_ticks "$pid")"
  read -r rate bad errors < <(run_wrk "$port" "$path" "$duration" "$wrk_connections" "$lua")
  ticks[$side]=$(( ${ticks[$side]:-0} + $(cpu_ticks "$pid") - before ))
  requests[$side]="$(awk -v a="${requests[$side]:-0}" -v r="$rate" -v s="$duration" \
    'BEGIN { printf "%.0f", a + r * s }')"
  best[$side]="$(max "${best[$side]:-0}" "$rate")"
  failures=$((failures + bad + errors))
}
# shellcheck disable=SC2154  # set by prepare
wrk_lua "$scratch/read_plain.lua" POST "$read_body_plain"
# shellcheck disable=SC2154
wrk_lua "$scratch/read_metered.lua" POST "$read_body_metered"
for route in version readnote; do
  path="/api/$route"
  for side in metered plain; do  # a warm-up second each
    port_var="${side}_port"
    lua=""
    [ "$route" = readnote ] && lua="$scratch/read_$side.lua"
    run_wrk "${!port_var}" "$path" 1 "$wrk_connections" "$lua" >/dev/null
  done
  for _ in $(seq "$rounds"); do
    for side in metered plain; do
      port_var="${side}_port"
      pid_var="${side}_pid"
      lua=""
      [ "$route" = readnote ] && lua="$scratch/read_$side.lua"
      measure "$route-$side" "${!port_var}" "${!pid_var}" "$path" "$lua"
    done
  done
done
per_request() {  # CPU microseconds per request of SIDE
  awk -v t="${ticks[$1]}" -v n="${requests[$1]}" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n == 0) print 0; else printf "%.2f", t / hz * 1e6 / n }'
}

scraped="$(curl -fsS "http://127.0.0.1:$metrics_port/metrics" |
  awk '/^quillmere_http_requests_total\{code="200",route="\/api\/readnote"\}/ { print $2 }')"
say "server CPUs $server_cpus, load CPUs $load_cpus; the metered server counted $scraped readnote replies"
printf '%-44s %12s %12s %8s\n' "route" "metrics on" "metrics off" "ratio"
for route in version readnote; do
  [ "$route" = version ] && label="GET /api/version" || label="POST /api/readnote 1 KB"
  printf '%-44s %12.0f %12.0f %8s\n' "$label (req/s, best round)" "${best[$route-metered]}" \
    "${best[$route-plain]}" "$(ratio "${best[$route-metered]}" "${best[$route-plain]}")"
  on="$(per_request "$route-metered")" off="$(per_request "$route-plain")"
  printf '%-44s %12s %12s %8s\n' "$label (CPU µs per request)" "$on" "$off" "$(ratio "$on" "$off")"
done
[ "$failures" -eq 0 ] || { say "$failures failed requests"; exit 1; }

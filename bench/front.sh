#!/usr/bin/env bash
# The HTTP front against nginx on the same CPUs, in one run:
#  - GET /api/version requests/s, wrk with keep-alive, against nginx answering the same
#    28-byte body with as many workers as the server has CPUs (aim: 0.95x or better);
#  - resident memory added by 1,000 idle keep-alive connections, against what the same 1,000
#    add to nginx's workers, measured the same way on both sides: "first", on the fresh
#    processes, and "warm", each time the round before has closed (the mean of a few rounds).
#    The aim (no more than nginx) is on the warm figure: it is what each further 1,000 idle
#    connections cost a server that has been running. nginx allocates its connection table when it starts,
#    so its fresh process already holds what a first 1,000 connections need, while the server
#    takes that memory when the first connections come (the records its I/O library keeps per
#    socket and reuses, the pools that parked connections come from, what the allocator's
#    per-thread caches keep after a burst); the first round shows that one-off cost beside
#    nginx's, and is printed too so that it is not hidden.
# Usage: bash bench/front.sh   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WRK_THREADS tune the runs;
# BENCH_IDLE_ROUNDS, default 3, the warm rounds of idle connections)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_everything
split_cpus

start_server front 1000000
"$tools/bench_http" request "$server_port" GET /api/version --repeat 100 --quiet 2>/dev/null

# Resident memory of the processes given, in KiB, added up.
rss_sum_kib() {
  local pid total=0
  for pid in "$@"; do total=$((total + $(rss_kib "$pid"))); done
  echo "$total"
}

# idle_added PORT PID...: the resident memory (KiB) that 1,000 connections, which each served
# one request and have sat idle in keep-alive for two seconds, add to the processes given.
idle_count=1000
idle_added() {
  local port="$1" before after idle_pid
  shift
  before="$(rss_sum_kib "$@")"
  taskset -c "$load_cpus" "$tools/bench_http" idle "$port" "$idle_count" 60 >"$scratch/idle.out" &
  idle_pid=$!
  started_pids+=("$idle_pid")
  for _ in $(seq 300); do
    grep -q "^ready" "$scratch/idle.out" && break
    still_running "$idle_pid" || break
    sleep 0.1
  done
  if ! grep -q "^ready" "$scratch/idle.out"; then
    say "the idle connections could not be opened"
    exit 1
  fi
  sleep 2
  after="$(rss_sum_kib "$@")"
  if still_running "$idle_pid"; then kill -TERM "$idle_pid" 2>/dev/null || true; fi
  wait "$idle_pid" 2>/dev/null || true
  echo $((after - before))
}

# nginx first, so that its port is taken before the idle connections take ports of their own.
printf "Quillmere Version 2.0 Beta 1" >"$scratch/version.body"
start_nginx "$(nginx_return /api/version "text/plain; charset=utf-8" "$scratch/version.body")"
nginx_workers=()
for pid in $(pgrep -P "$nginx_pid"); do nginx_workers+=("$pid"); done
"$tools/bench_http" request "$nginx_port" GET /api/version --repeat 100 --quiet 2>/dev/null

# Memory first, on the fresh server and the fresh nginx (its workers, where the connections
# live), before any load has grown their heaps: a first round of 1,000 on each, then, each
# time those have closed and both have settled, warm rounds of 1,000 more, taken in turn.
# A warm round moves a few dozen pages either way (which freed pages the allocator keeps),
# so the warm figure is the mean of $idle_rounds rounds.
idle_rounds="${BENCH_IDLE_ROUNDS:-3}"
before_kib="$(rss_kib "$server_pid")"
first_kib="$(idle_added "$server_port" "$server_pid")"
after_kib=$((before_kib + first_kib))
nginx_first_kib="$(idle_added "$nginx_port" "${nginx_workers[@]}")"
warm_before_kib=""
warm_sum=0
nginx_warm_sum=0
for _ in $(seq "$idle_rounds"); do
  sleep 2
  [ -n "$warm_before_kib" ] || warm_before_kib="$(rss_kib "$server_pid")"
  warm_sum=$((warm_sum + $(idle_added "$server_port" "$server_pid")))
  nginx_warm_sum=$((nginx_warm_sum + $(idle_added "$nginx_port" "${nginx_workers[@]}")))
done
warm_kib=$((warm_sum / idle_rounds))
nginx_warm_kib=$((nginx_warm_sum / idle_rounds))
if [ "$("$tools/bench_http" request "$nginx_port" GET /api/version)" != \
  "$("$tools/bench_http" request "$server_port" GET /api/version)" ]; then
  say "nginx and the server do not answer the same body"
  exit 1
fi

read -r server_best server_bad nginx_best nginx_bad < \
  <(best_rates_in_turn "$server_port" "$nginx_port" /api/version "$wrk_connections")
loaded_kib="$(rss_kib "$server_pid")"

echo
echo "front: server on $server_cpu_count CPUs ($server_cpus), wrk -t$wrk_threads -c$wrk_connections on $load_cpus, best of $rounds x ${duration}s"
figure "GET /api/version" "$server_best" "nginx, $server_cpu_count workers" "$nginx_best" "req/s" ">= 0.95"
report_failures server "$server_bad"
report_failures nginx "$nginx_bad"
mib() { awk -v a="$1" 'BEGIN { printf "%.2f", a / 1024 }'; }
idle_figure() {
  printf '%-44s %12s MiB   vs %-30s %12s MiB   ratio %s   (%s)\n' \
    "$1" "$(mib "$2")" "nginx, the same connections" "$(mib "$3")" "$(ratio "$2" "$3")" "$4"
}
idle_figure "RSS added by $idle_count idle conns, warm" "$warm_kib" "$nginx_warm_kib" \
  "aim <= 1.00; mean of $idle_rounds"
idle_figure "RSS added by $idle_count idle conns, first" "$first_kib" "$nginx_first_kib" \
  "fresh processes, shown"
printf '  server RSS: %s KiB at start, %s KiB with the first idle connections, %s KiB before the warm round, %s KiB after the load\n' \
  "$before_kib" "$after_kib" "$warm_before_kib" "$loaded_kib"

#!/usr/bin/env bash
# Login throughput and memory against the bare scrypt primitive, in one run, on the same CPUs:
#  - logins/s under wrk load against the primitive's hashes/s with one thread per server
#    CPU (aim: 0.9x or better);
#  - 200 logins sent at the same moment: 200 / primitive rate against their wall time
#    (aim: 0.9x or better), and the server's peak resident memory meanwhile against its
#    base + server CPUs x 32 MiB (aim: under 1.0x); and when the burst's replies arrive
#    (served in order, the median one comes at about half the wall time).
# Usage: bash bench/login.sh   (BENCH_SECONDS, BENCH_ROUNDS, BENCH_WRK_THREADS tune the runs)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_everything
split_cpus
if [ ! -x "$tools/hash_primitive" ]; then
  say "bench/hash_primitive.cpp is missing: there is no primitive to measure against"
  exit 1
fi

# Logins are slow (one hash each): longer runs keep the count of replies meaningful.
login_seconds=$((duration * 2))
login_body='{"passwordchange":"","username":"bench","password":"pw"}'
burst_count=200

start_server login 1000000
if ! signup bench >/dev/null; then
  say "sign-up failed (see $server_dir/server.log)"
  cat "$server_dir/server.log" >&2
  exit 1
fi
# One login first, so the pools and the statement caches exist before the base is taken.
api /api/login "$login_body" --header "X-Quillmere-Version: 200" >/dev/null

measure_primitive() {
  local rate
  rate="$(taskset -c "$server_cpus" "$tools/hash_primitive" "$server_cpu_count" "$duration" |
    sed -n 's/.*: \([0-9.]*\) hashes\/s.*/\1/p')"
  primitive_best="$(max "$primitive_best" "${rate:-0}")"
}
primitive_best=0
measure_primitive

# The burst next, while the peak is still the start-up's: the peak counts from the base.
sleep 0.5
base_kib="$(rss_kib "$server_pid")"
reset_hwm "$server_pid"
read -r _ burst_wall _ _ _ burst_failed _ burst_first _ burst_median < <(
  taskset -c "$load_cpus" "$tools/bench_http" burst "$server_port" "$burst_count" POST /api/login \
    --body "$login_body" --header "X-Quillmere-Version: 200" --limit 300 || true)
peak_kib="$(hwm_kib "$server_pid")"

# Throughput: the primitive and the server in turn, best of each. wrk leaves up to
# $wrk_connections logins queued when it stops; the server finishes them before the next run.
wrk_lua "$scratch/login.lua" POST "$login_body" X-Quillmere-Version 200
server_best=0 server_failures=0 drain_seconds=()
run_wrk "$server_port" /api/login 1 "$wrk_connections" "$scratch/login.lua" >/dev/null
drain_seconds+=("$(wait_idle "$server_pid")")
for _ in $(seq "$rounds"); do
  read -r rate bad errors < <(run_wrk "$server_port" /api/login "$login_seconds" "$wrk_connections" "$scratch/login.lua")
  server_failures=$((server_failures + bad + errors))
  server_best="$(max "$server_best" "$rate")"
  drain_seconds+=("$(wait_idle "$server_pid")")
  measure_primitive
done

echo
echo "login: server on $server_cpu_count CPUs ($server_cpus), wrk -t$wrk_threads -c$wrk_connections on $load_cpus, best of $rounds x ${login_seconds}s"
figure "POST /api/login under load" "$server_best" "scrypt, $server_cpu_count threads" "$primitive_best" "/s" ">= 0.90"
report_failures server "$server_failures"
ideal_wall="$(awk -v n="$burst_count" -v r="$primitive_best" 'BEGIN { printf "%.3f", n / r }')"
printf '%-44s %12s s     vs %-30s %12s s     ratio %s   (aim >= 0.90)\n' \
  "$burst_count logins at once, wall time" "$burst_wall" "$burst_count / scrypt rate" "$ideal_wall" \
  "$(ratio "$ideal_wall" "$burst_wall")"
[ "$burst_failed" = 0 ] || echo "  burst: $burst_failed of $burst_count logins failed"
half_wall="$(awk -v w="$burst_wall" 'BEGIN { printf "%.3f", w / 2 }')"
printf '%-44s %12s s     vs %-30s %12s s     ratio %s   (first come, first served: about 1.0)\n' \
  "median reply of the burst" "$burst_median" "half the wall time" "$half_wall" \
  "$(ratio "$burst_median" "$half_wall")"
echo "  first reply of the burst after $burst_first s"
limit_kib=$((base_kib + server_cpu_count * 32 * 1024))
printf '%-44s %12s MiB   vs %-30s %12s MiB   ratio %s   (aim < 1.00)\n' \
  "peak RSS during the burst" "$((peak_kib / 1024))" "base + $server_cpu_count x 32 MiB" \
  "$((limit_kib / 1024))" "$(ratio "$peak_kib" "$limit_kib")"
printf '  server RSS: %s KiB base, %s KiB peak during the burst\n' "$base_kib" "$peak_kib"
echo "  seconds the server stayed busy after each wrk run ended: ${drain_seconds[*]}"

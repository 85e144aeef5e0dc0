#!/usr/bin/env bash
# Soak: a bounded run of mixed traffic from many keep-alive connections against one release
# server on loopback: a few sign-ups and logins, mostly note traffic (create, edit, list,
# read, remove, export, import), and a few requests that must be refused. Reports requests
# served, errors (must be zero; the intended refusals are counted apart), latency
# percentiles per kind of request, and the server's resident memory from start to end.
# Usage: bash bench/soak.sh [SECONDS]
#   SECONDS (or SOAK_SECONDS): length of the run, default 180
#   SOAK_CONNECTIONS: connections (one account each), default 64
#   SOAK_MAX_REQUESTS: stop after this many requests even if time is left, default 50000000
#   SOAK_LOGIN_EVERY / SOAK_SIGNUP_EVERY: seconds between one connection's logins (default
#     20) and sign-ups (default 60); each costs the server a password hash
#   BENCH_BUILD_DIR: where the release build goes (default build-bench)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

soak_seconds="${1:-${SOAK_SECONDS:-180}}"
soak_connections="${SOAK_CONNECTIONS:-64}"
soak_max_requests="${SOAK_MAX_REQUESTS:-50000000}"
soak_login_every="${SOAK_LOGIN_EVERY:-20}"
soak_signup_every="${SOAK_SIGNUP_EVERY:-60}"
# Memory is sampled this often while the load runs.
sample_seconds=5

build_soak() {
  bash "$root/scripts/install-deps.sh" >/dev/null
  say "building the release server and the soak load tool in $build"
  if ! {
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF &&
      cmake --build "$build" -j "$(nproc)" --target quillmere &&
      compile_if_newer "$build/soak_load" "$root/bench/soak_load.cpp" -std=c++20 -O2 -Wall \
        -Wextra -pthread
  } >"$scratch/build.log" 2>&1; then
    tail -n 40 "$scratch/build.log" >&2
    say "the build failed"
    exit 1
  fi
  server_bin="$build/quillmere"
}

build_soak
split_cpus
# A quota no account of this run reaches: the load keeps each account's notes bounded.
start_server soak 1000000000

rss_series=()
sample_rss() { rss_series+=("$(rss_kib "$server_pid")"); }

say "soak: ${soak_seconds}s, $soak_connections connections, at most $soak_max_requests requests"
start_kib="$(rss_kib "$server_pid")"
taskset -c "$load_cpus" "$build/soak_load" "$server_port" "$soak_seconds" "$soak_connections" \
  --max-requests "$soak_max_requests" --login-every "$soak_login_every" \
  --signup-every "$soak_signup_every" --pause 3 >"$scratch/soak.out" &
load_pid=$!
started_pids+=("$load_pid")
# The accounts are made before the clock starts, then the load pauses for 3 s: the memory at
# rest then is the start of the comparison.
until grep -q '^ready' "$scratch/soak.out" 2>/dev/null; do
  still_running "$load_pid" || break
  sleep 0.1
done
sleep 1.5
ready_kib="$(rss_kib "$server_pid")"
sleep 1.5
while still_running "$load_pid"; do
  sleep "$sample_seconds"
  still_running "$load_pid" && sample_rss
done
load_status=0
wait "$load_pid" || load_status=$?
# At rest again: no request and no hash in progress, as at the start.
wait_idle "$server_pid" >/dev/null
end_kib="$(rss_kib "$server_pid")"
peak_kib="$(hwm_kib "$server_pid")"
server_errors="$(grep -c '\[ERROR\]\|\[CRITICAL\]\|\[FATAL\]' "$server_dir/server.log" || true)"
db_kib="$(du -k "$server_dir/database.db" | cut -f1)"

echo
echo "soak: server on $server_cpu_count CPUs ($server_cpus), load on $load_cpus"
cat "$scratch/soak.out"
echo "server log: $server_errors error lines"
printf 'server RSS: %s KiB just started; at rest %s KiB before the load and %s KiB after it (%s KiB, %s%%); peak %s KiB\n' \
  "$start_kib" "$ready_kib" "$end_kib" "$((end_kib - ready_kib))" \
  "$(awk -v a="$ready_kib" -v b="$end_kib" 'BEGIN { printf "%+.1f", (b - a) * 100 / a }')" \
  "$peak_kib"
if [ "${#rss_series[@]}" -gt 0 ]; then
  # Under load the figure swings by up to a password hash table (32 MiB) per server CPU, so
  # the lowest sample of each half of the run tells the growth: the floor without hashes.
  echo "server RSS under load, every ${sample_seconds}s (KiB): ${rss_series[*]}"
  printf '%s\n' "${rss_series[@]}" | awk '
    { v[NR] = $1 }
    END {
      h = int((NR + 1) / 2); a = v[1]; b = v[h + 1 <= NR ? h + 1 : NR]
      for (i = 1; i <= h; i++) if (v[i] < a) a = v[i]
      for (i = h + 1; i <= NR; i++) if (v[i] < b) b = v[i]
      printf "server RSS floor under load: %d KiB in the first half, %d KiB in the second (%+d KiB)\n", a, b, b - a
    }'

fi
echo "database file: $db_kib KiB"
if [ "$load_status" -ne 0 ] || [ "$server_errors" -ne 0 ]; then
  say "the soak run had errors"
  exit 1
fi

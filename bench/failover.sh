#!/usr/bin/env bash
# Failover under load: five kills and five partitions of the primary of a three-node Patroni
# cluster (tests/postgres/patroni_cluster.sh, timings tuned for tests: ttl 8 s, loop_wait 1 s,
# retry_timeout 3 s), taken in turn, under eight writers through two servers
# (tests/postgres/failover_test.sh does the work). For each fault:
#  - the database's outage: the time with no node whose Patroni REST API says it is the
#    primary that takes writes (sampled ten times a second);
#  - each server's outage: from its first failed write to its first good one.
# Aims: acknowledged writes lost 0; each server's outage <= the database's + 1 s; a kill's
# server outage <= 10 s, a partition's <= 15 s; no request slower than DATABASE_TIMEOUT (5 s)
# + 1 s. Each fault is waited out (a new leader, writes good on both servers, the old primary
# streaming again) before the next.
# Usage: bash bench/failover.sh   (as root; BENCH_SERVER measures another build; the build
#   goes to BENCH_BUILD_DIR, default build-bench, with BENCH_BUILD_JOBS jobs)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
say() { printf '%s\n' "$*" >&2; }

bash "$root/scripts/install-deps.sh" >/dev/null
bash "$root/scripts/install-test-deps.sh" >/dev/null
server="${BENCH_SERVER:-}"
if [ -z "$server" ]; then
  say "building the release server in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${BENCH_BUILD_JOBS:-$(nproc)}" --target quillmere >/dev/null
  server="$build/quillmere"
fi

out="$(mktemp "${TMPDIR:-/tmp}/quillmere-failover-bench.XXXXXX")"
trap 'rm -f "$out"' EXIT
status=0
bash "$root/tests/postgres/failover_test.sh" "$server" "$root/schema-postgres.sql" \
  kill partition kill partition kill partition kill partition kill partition | tee "$out" >&2 ||
  status=$?

# The figures, one line per fault, and the aims.
awk -v bound=5 '
  /^(kill|partition): database/ {
    kind = $1; sub(":", "", kind)
    n[kind]++
    db = $3
    line = sprintf("%-10s %d: database %5.1f s", kind, n[kind], db)
    for (i = 5; i <= NF; i += 4) {
      port = $(i + 1); s = $(i + 2); sub(",", "", s)
      line = line sprintf(", server %s %5.1f s", port, s)
      if (s > db + 1) miss = miss "\n  " kind " " n[kind] ": server outage " s " s > database " db " s + 1 s"
      limit = kind == "kill" ? 10 : 15
      if (s > limit) miss = miss "\n  " kind " " n[kind] ": server outage " s " s > " limit " s"
      if (s > worst[kind]) worst[kind] = s
    }
    print line
  }
  /^requests / {
    print $0
    lost = $6; sub(",", "", lost)
    slowest = $(NF - 1)
    if (lost + 0 > 0) miss = miss "\n  " lost " acknowledged writes lost"
    if (slowest > bound + 1) miss = miss "\n  slowest request " slowest " s > " bound + 1 " s"
  }
  END {
    printf "worst server outage: kill %.1f s (aim <= 10), partition %.1f s (aim <= 15)\n",
      worst["kill"], worst["partition"]
    if (miss == "") print "every aim met"; else print "aims missed:" miss
  }' "$out"
exit "$status"

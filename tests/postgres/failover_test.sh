#!/usr/bin/env bash
# Failover of the database under a bounded write load through two Quillmere servers: a
# three-node Patroni cluster of the test's own (patroni_cluster.sh), eight writers, one or
# more faults in a row; afterwards every acknowledged note must be in the database, no
# request may have answered 401 or taken longer than DATABASE_TIMEOUT plus 1 s, and both
# servers must write again without a restart.
#
#   failover_test.sh BINARY SCHEMA [--only-when VARIABLE] SCENARIO...
#
# With --only-when, nothing runs (exit status 77: skipped) unless VARIABLE is 1.
#
# Scenarios:
#   kill            the primary's Patroni and PostgreSQL killed; it is started again and
#                   rejoins as a replica
#   switchover      a switchover by patronictl
#   partition       the primary cut off; the partition heals and it rejoins as a replica
#   partition-first the primary cut off while it is the first host of DATABASE_URL
#   partition-last  the same as the last host
#   rejoin          a partitioned primary comes back as a replica, and the servers never
#                   write to it: it stays in recovery and holds what the leader holds
#   all-down        every node cut off for 20 s: each request answers 500 within the bound;
#                   serving resumes by itself once they are back
set -euo pipefail

BINARY="$(realpath "$1")"
SCHEMA="$(realpath "$2")"
shift 2
if [ "${1:-}" = --only-when ]; then
  if [ "${!2:-}" != 1 ]; then
    echo "failover_test.sh: skipped: set $2=1 to run $*"
    exit 77
  fi
  shift 2
fi
WORK="$(mktemp -d /tmp/quillmere-failover-XXXXXX)"
# shellcheck source=failover_lib.sh
. "$(dirname "$0")/failover_lib.sh"
# QUILLMERE_FAILOVER_KEEP=1 keeps the servers' logs and the load's records for a look.
trap 'fo_stop; [ "${QUILLMERE_FAILOVER_KEEP:-}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"' EXIT

# Makes node $1 the leader (a switchover to it unless it leads already).
lead_on() {
  local leader
  leader=$(fo_leader)
  [ "$leader" = "$1" ] && return 0
  fo_in_hub patronictl -c "$HOME_DIR/n$leader/patroni.yml" switchover --force \
    --leader "n$leader" --candidate "n$1" >/dev/null
  fo_wait 60 "node $1 leading" bash -c "[ \"\$(bash '$FO_CLUSTER' leader '$WORK/cluster')\" = $1 ]"
  fo_cluster wait-replica "$leader" 120
  fo_wait_serving
}

# Cuts node $1 off until another node leads, then heals it and waits for it to rejoin.
partition() {
  local node="$1" name="$2"
  fo_fault_begin
  fo_cluster cut "$node"
  fo_say "$name: node $node cut off"
  fo_cluster wait-leader "$node" 90 >/dev/null
  fo_wait_serving 60
  fo_cluster heal "$node"
  fo_say "$name: healed; node $node rejoining"
  fo_cluster wait-replica "$node" 180
  fo_fault_end "$name"
}

fo_start
for scenario in "$@"; do
  case "$scenario" in
    kill)
      node=$(fo_leader)
      fo_fault_begin
      fo_cluster kill "$node"
      fo_say "kill: node $node killed"
      fo_cluster wait-leader "$node" 60 >/dev/null
      fo_wait_serving 60
      fo_cluster revive "$node"
      fo_cluster wait-replica "$node" 180
      fo_fault_end kill
      ;;
    switchover)
      node=$(fo_leader)
      fo_fault_begin
      fo_in_hub patronictl -c "$HOME_DIR/n$node/patroni.yml" switchover --force \
        --leader "n$node" >/dev/null
      fo_say "switchover away from node $node"
      fo_cluster wait-leader "$node" 60 >/dev/null
      fo_wait_serving 60
      fo_cluster wait-replica "$node" 180
      fo_fault_end switchover
      ;;
    partition)
      partition "$(fo_leader)" partition
      ;;
    partition-first)
      lead_on 1
      partition 1 partition-first
      ;;
    partition-last)
      lead_on 3
      partition 3 partition-last
      ;;
    rejoin)
      old=$(fo_leader)
      partition "$old" rejoin
      fo_wait_serving 60
      host_var="NODE_HOST_$old"
      port_var="NODE_PORT_$old"
      old_url="postgresql://postgres@${!host_var}:${!port_var}/quillmere"
      [ "$(fo_in_hub psql -At -c "SELECT pg_is_in_recovery()" "$old_url")" = t ] || {
        fo_say "FAIL: the old primary, node $old, is not in recovery"
        exit 1
      }
      # What the servers write now reaches the old primary only through replication.
      leader=$(fo_leader)
      host_var="NODE_HOST_$leader"
      port_var="NODE_PORT_$leader"
      leader_url="postgresql://postgres@${!host_var}:${!port_var}/quillmere"
      fo_in_hub psql -q -c "CREATE TABLE IF NOT EXISTS failover_mark (at text)" \
        -c "INSERT INTO failover_mark VALUES ('rejoined')" "$leader_url"
      fo_wait 30 "the mark replicated to node $old" bash -c \
        "[ \"\$(bash '$FO_CLUSTER' run '$WORK/cluster' psql -At -c \
          'SELECT count(*) FROM failover_mark' '$old_url' 2>/dev/null)\" = 1 ]"
      ;;
    all-down)
      fo_fault_begin
      for node in 1 2 3; do fo_cluster cut "$node"; done
      fo_say "all-down: every node cut off for 20 s"
      down_from=$(date +%s.%N)
      sleep 20  # the fault's duration, not a synchronisation
      down_to=$(date +%s.%N)
      for node in 1 2 3; do fo_cluster heal "$node"; done
      fo_cluster wait-leader 0 120 >/dev/null
      fo_wait_serving 90
      fo_fault_end all-down
      # Every request sent while all were down answered 500 within the bound.
      awk -v from="$down_from" -v to="$down_to" -v bound="$FO_BOUND" '
        $1 >= from && $1 <= to - bound - 1 {
          seen++
          if ($4 != 500) { wrong++; if (wrong < 5) print "FAIL: answered " $4 ": " $0 }
          if ($2 - $1 > bound + 1) { slow++; if (slow < 5) print "FAIL: slow: " $0 }
        }
        END {
          print "all-down: " seen + 0 " requests while down, " wrong + 0 " not 500, " \
            slow + 0 " slower than the bound plus 1 s"
          exit (seen == 0 || wrong > 0 || slow > 0)
        }' "$WORK/load/requests.tsv"
      ;;
    *)
      echo "failover_test.sh: unknown scenario $scenario" >&2
      exit 2
      ;;
  esac
done
fo_finish

#!/usr/bin/env bash
# A throwaway three-node PostgreSQL 15 cluster kept by Patroni on one etcd, for the failover
# tests and bench/failover.sh.
#
#   patroni_cluster.sh start DIR        makes and starts it; writes DIR/env (see below)
#   patroni_cluster.sh stop DIR         stops everything it made and removes it
#   patroni_cluster.sh kill DIR N       SIGKILL of node N's Patroni and PostgreSQL
#   patroni_cluster.sh revive DIR N     starts node N's Patroni again (it rejoins as a replica)
#   patroni_cluster.sh cut DIR N        partitions node N: every packet to or from it dropped
#   patroni_cluster.sh heal DIR N       ends that partition
#   patroni_cluster.sh leader DIR       prints the node number of the leader that takes writes
#                                       (nothing when there is none)
#   patroni_cluster.sh wait-leader DIR [NOT] [SECONDS]
#                                       waits for a leader that takes writes (other than NOT)
#   patroni_cluster.sh wait-replica DIR N [SECONDS]
#                                       waits until node N streams from the leader
#   patroni_cluster.sh switchover DIR   patronictl switchover to the synchronous standby
#   patroni_cluster.sh run DIR CMD...   runs CMD where the cluster's addresses are reachable
#
# Each node runs in a network namespace of its own (qmpat-<id>-n1..3), joined by a bridge in a
# hub namespace (qmpat-<id>-hub) that runs etcd; addresses are 10.<a>.<b>.0/24 inside these
# namespaces only, and nothing is routed out of them. Clients (the Quillmere servers, the
# load) run in the hub ("run"), where 127.0.0.1 is the hub's own loopback. A partition is an
# nftables table in the node's namespace that drops everything but its loopback.
#
# Where a namespace cannot be made (no privilege), everything runs on 127.0.0.1 with ports of
# its own, and a partition is SIGSTOP of the node's processes (a host that answers nothing);
# the script says so on standard output.
#
# DIR/env holds shell assignments: MODE (netns or loopback), DATABASE_URL (every node, for
# the Quillmere role and database, target_session_attrs=read-write), NODE_HOST_n,
# NODE_PORT_n, NODE_API_n (Patroni's REST API), ETCD.
#
# Timings, tuned for tests (Patroni's defaults are ttl 30, loop_wait 10, retry_timeout 10):
# ttl 8 s (a leader that stops renewing its key loses it after 8 s: the kill's outage),
# loop_wait 1 s (each node looks at the cluster every second), retry_timeout 3 s (etcd and
# PostgreSQL calls retried for 3 s, so a partitioned primary demotes itself before its key
# expires: loop_wait + 2 * retry_timeout <= ttl). synchronous_mode: true, so a commit is
# acknowledged only once a standby has it, and only that standby may be promoted.
#
# Runs as root (namespaces, nftables); PostgreSQL and Patroni run as `postgres`, started with
# setpriv so that the Patroni process id is the one the script keeps.
set -euo pipefail

action="${1:-}"
state="${2:-}"
if [ -z "$action" ] || [ -z "$state" ]; then
  sed -n '2,20p' "$0" >&2
  exit 2
fi

bin="${QUILLMERE_POSTGRES_BIN:-/usr/lib/postgresql/15/bin}"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=wait_for.sh
. "$here/wait_for.sh"

say() { echo "patroni_cluster.sh: $*"; }

load_env() {
  if [ ! -f "$state/env" ]; then
    echo "patroni_cluster.sh: no cluster in $state" >&2
    exit 1
  fi
  # shellcheck disable=SC1091
  . "$state/env"
}

in_hub() {
  if [ "$MODE" = netns ]; then ip netns exec "$HUB" "$@"; else "$@"; fi
}

in_node() {
  local n="$1"
  shift
  if [ "$MODE" = netns ]; then ip netns exec "${PREFIX}-n$n" "$@"; else "$@"; fi
}

# Patroni's view of the cluster from node N's REST API (empty when it does not answer).
api() {
  local n="$1" path="$2" host_var="NODE_HOST_$1" api_var="NODE_API_$1"
  in_hub curl -s -m 1 "http://${!host_var}:${!api_var}$path" 2>/dev/null || true
}

leader_now() {
  # The leader that takes writes answers 200 on /primary; each node is asked about itself, all
  # at once, so a node that is cut off costs one short wait, not three.
  local n host_var api_var out
  out="$(mktemp)"
  for n in 1 2 3; do
    host_var="NODE_HOST_$n"
    api_var="NODE_API_$n"
    (
      code=$(in_hub curl -s -o /dev/null -m 0.5 -w '%{http_code}' \
        "http://${!host_var}:${!api_var}/primary" 2>/dev/null || true)
      [ "$code" = 200 ] && echo "$n" >>"$out"
    ) &
  done
  wait
  head -1 "$out"
  rm -f "$out"
}

start_node() {
  local n="$1" home="$HOME_DIR/n$1"
  # setpriv replaces itself with patroni, so the pid kept is Patroni's own.
  if [ "$(id -u)" -ne 0 ]; then
    /usr/bin/patroni "$home/patroni.yml" >>"$home/patroni.log" 2>&1 &
  elif [ "$MODE" = netns ]; then
    ip netns exec "${PREFIX}-n$n" setpriv --reuid=postgres --regid=postgres --init-groups \
      --reset-env -- /usr/bin/patroni "$home/patroni.yml" >>"$home/patroni.log" 2>&1 &
  else
    setpriv --reuid=postgres --regid=postgres --init-groups --reset-env -- \
      /usr/bin/patroni "$home/patroni.yml" >>"$home/patroni.log" 2>&1 &
  fi
  echo $! >"$home/patroni.pid"
}

# The processes of node N: its Patroni and every process of its PostgreSQL.
node_pids() {
  local n="$1" home="$HOME_DIR/n$1" pid
  if [ -f "$home/patroni.pid" ]; then
    pid=$(cat "$home/patroni.pid")
    kill -0 "$pid" 2>/dev/null && echo "$pid"
  fi
  if [ -f "$home/data/postmaster.pid" ]; then
    pid=$(head -1 "$home/data/postmaster.pid")
    if kill -0 "$pid" 2>/dev/null; then
      echo "$pid"
      pgrep -P "$pid" || true
    fi
  fi
}

has_leader_other_than() {
  local leader
  leader=$(leader_now)
  [ -n "$leader" ] && [ "$leader" != "${1:-0}" ]
}

# Whether node N streams from the leader that takes writes (as the leader sees it; Patroni
# names each standby's connection after its node), and a synchronous standby is named.
streams_from_leader() {
  local leader host_var port_var
  leader=$(leader_now)
  [ -n "$leader" ] && [ "$leader" != "$1" ] || return 1
  host_var="NODE_HOST_$leader"
  port_var="NODE_PORT_$leader"
  [ "$(in_hub psql -At -c "SELECT count(*) FROM pg_stat_replication WHERE
    application_name = 'n$1' AND state = 'streaming'" \
    "postgresql://postgres@${!host_var}:${!port_var}/postgres?connect_timeout=2" \
    2>/dev/null)" = 1 ] || return 1
  api "$leader" /cluster | grep -q sync_standby
}

stop_all() {
  [ -f "$state/env" ] || return 0
  load_env
  local n pid
  for n in 1 2 3; do
    # A stopped node cannot act on a signal: let it go on first.
    for pid in $(node_pids "$n"); do kill -CONT "$pid" 2>/dev/null || true; done
    if [ "$MODE" = netns ]; then
      ip netns exec "${PREFIX}-n$n" nft delete table inet qmcut 2>/dev/null || true
    fi
    [ -f "$HOME_DIR/n$n/patroni.pid" ] && kill -TERM "$(cat "$HOME_DIR/n$n/patroni.pid")" \
      2>/dev/null || true
  done
  for n in 1 2 3; do
    for _ in $(seq 1 100); do
      [ -z "$(node_pids "$n")" ] && break
      sleep 0.1
    done
    for pid in $(node_pids "$n"); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  [ -f "$HOME_DIR/etcd.pid" ] && kill -TERM "$(cat "$HOME_DIR/etcd.pid")" 2>/dev/null || true
  if [ "$MODE" = netns ]; then
    local ns
    for ns in "$HUB" "${PREFIX}-n1" "${PREFIX}-n2" "${PREFIX}-n3"; do
      ip netns list | grep -qw "$ns" || continue
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    done
  fi
  rm -rf "$HOME_DIR"
  rm -f "$state/env"
}

port_in_use() {
  local hex
  hex=$(printf ':%04X ' "$1")
  grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" || { echo "$port"; return; }
  done
}

case "$action" in
  start)
    for tool in /usr/bin/patroni /usr/bin/etcd curl "$bin/initdb"; do
      if ! command -v "$tool" >/dev/null; then
        echo "patroni_cluster.sh: $tool is missing: bash scripts/install-test-deps.sh" >&2
        exit 1
      fi
    done
    mkdir -p "$state"
    stop_all
    HOME_DIR="$(mktemp -d /tmp/qmpat-XXXXXX)"
    chmod 755 "$HOME_DIR"
    id="$(basename "$HOME_DIR" | cut -d- -f2)"
    PREFIX="qmpat-$id"
    HUB="$PREFIX-hub"
    MODE=loopback
    if [ "${QUILLMERE_PATRONI_LOOPBACK:-}" != 1 ] && command -v nft >/dev/null &&
      ip netns add "$HUB" 2>/dev/null; then
      MODE=netns
    fi
    {
      echo "MODE=$MODE"
      echo "HOME_DIR=$HOME_DIR"
      echo "PREFIX=$PREFIX"
      echo "HUB=$HUB"
    } >"$state/env"
    if [ "$MODE" = netns ]; then
      # A /24 of 10/8 picked at random; it exists only inside these namespaces.
      net="10.$((100 + RANDOM % 150)).$((RANDOM % 250))"
      ip -n "$HUB" link set lo up
      ip -n "$HUB" link add qmbr type bridge
      ip -n "$HUB" addr add "$net.1/24" dev qmbr
      ip -n "$HUB" link set qmbr up
      for n in 1 2 3; do
        ip netns add "$PREFIX-n$n"
        ip -n "$PREFIX-n$n" link set lo up
        ip -n "$HUB" link add "veth$n" type veth peer name eth0 netns "$PREFIX-n$n"
        ip -n "$HUB" link set "veth$n" master qmbr up
        ip -n "$PREFIX-n$n" addr add "$net.1$n/24" dev eth0
        ip -n "$PREFIX-n$n" link set eth0 up
        {
          echo "NODE_HOST_$n=$net.1$n"
          echo "NODE_PORT_$n=5432"
          echo "NODE_API_$n=8008"
        } >>"$state/env"
      done
      etcd_host="$net.1"
      etcd_port=2379
      etcd_peer=2380
      say "namespaces $HUB, $PREFIX-n1..3 on $net.0/24; partitions by nftables"
    else
      say "network namespaces cannot be made here: every node on 127.0.0.1, and a" \
        "partition is SIGSTOP of the node's processes instead of dropped packets"
      for n in 1 2 3; do
        {
          echo "NODE_HOST_$n=127.0.0.1"
          echo "NODE_PORT_$n=$(free_port)"
          echo "NODE_API_$n=$(free_port)"
        } >>"$state/env"
      done
      etcd_host=127.0.0.1
      etcd_port=$(free_port)
      etcd_peer=$(free_port)
    fi
    echo "ETCD=$etcd_host:$etcd_port" >>"$state/env"
    load_env

    mkdir -p "$HOME_DIR/etcd"
    in_hub /usr/bin/etcd --name qm --data-dir "$HOME_DIR/etcd/data" \
      --listen-client-urls "http://$etcd_host:$etcd_port,http://127.0.0.1:$etcd_port" \
      --advertise-client-urls "http://$etcd_host:$etcd_port" \
      --listen-peer-urls "http://127.0.0.1:$etcd_peer" \
      --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer" \
      --initial-cluster "qm=http://127.0.0.1:$etcd_peer" --enable-v2=true \
      >"$HOME_DIR/etcd/etcd.log" 2>&1 &
    echo $! >"$HOME_DIR/etcd.pid"
    wait_for 30 "etcd answering" in_hub curl -sf -m 1 "http://$etcd_host:$etcd_port/health" \
      -o /dev/null

    for n in 1 2 3; do
      home="$HOME_DIR/n$n"
      mkdir -p "$home/socket"
      host_var="NODE_HOST_$n"
      port_var="NODE_PORT_$n"
      api_var="NODE_API_$n"
      sed -e "s|@NAME@|n$n|g" -e "s|@HOME@|$home|g" -e "s|@HOST@|${!host_var}|g" \
        -e "s|@PORT@|${!port_var}|g" -e "s|@API@|${!api_var}|g" -e "s|@ETCD@|$ETCD|g" \
        -e "s|@BIN@|$bin|g" -e "s|@SCOPE@|$PREFIX|g" "$here/patroni_node.yml.in" >"$home/patroni.yml"
      if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$home"; fi
      chmod 700 "$home"
    done
    # The first node bootstraps; the others copy it once it leads.
    start_node 1
    wait_for 60 "node 1 leading" has_leader_other_than 0
    start_node 2
    start_node 3
    wait_for 90 "node 2 streaming" streams_from_leader 2
    wait_for 90 "node 3 streaming" streams_from_leader 3

    {
      echo "DATABASE_URL='postgresql://quillmere:quillmere@$NODE_HOST_1:$NODE_PORT_1,$NODE_HOST_2:$NODE_PORT_2,$NODE_HOST_3:$NODE_PORT_3/quillmere?target_session_attrs=read-write'"
      echo "ADMIN_URL='postgresql://postgres@$NODE_HOST_1:$NODE_PORT_1,$NODE_HOST_2:$NODE_PORT_2,$NODE_HOST_3:$NODE_PORT_3/postgres?target_session_attrs=read-write'"
    } >>"$state/env"
    load_env
    in_hub psql -q -v ON_ERROR_STOP=1 "$ADMIN_URL" \
      -c "CREATE ROLE quillmere LOGIN PASSWORD 'quillmere'" \
      -c "CREATE DATABASE quillmere OWNER quillmere" >/dev/null
    say "started: leader node $(leader_now), $MODE mode, state in $HOME_DIR"
    ;;
  stop)
    stop_all
    ;;
  kill)
    load_env
    for pid in $(node_pids "$3"); do kill -KILL "$pid" 2>/dev/null || true; done
    ;;
  revive)
    load_env
    start_node "$3"
    ;;
  cut)
    load_env
    if [ "$MODE" = netns ]; then
      in_node "$3" nft -f - <<'NFT'
table inet qmcut {
  chain input { type filter hook input priority -10; policy drop; iifname "lo" accept; }
  chain output { type filter hook output priority -10; policy drop; oifname "lo" accept; }
}
NFT
    else
      for pid in $(node_pids "$3"); do kill -STOP "$pid" 2>/dev/null || true; done
    fi
    ;;
  heal)
    load_env
    if [ "$MODE" = netns ]; then
      in_node "$3" nft delete table inet qmcut
    else
      for pid in $(node_pids "$3"); do kill -CONT "$pid" 2>/dev/null || true; done
    fi
    ;;
  leader)
    load_env
    leader_now
    ;;
  wait-leader)
    load_env
    wait_for "${4:-60}" "a leader taking writes" has_leader_other_than "${3:-0}"
    leader_now
    ;;
  wait-replica)
    load_env
    wait_for "${4:-120}" "node $3 streaming as a replica" streams_from_leader "$3"
    ;;
  switchover)
    load_env
    in_hub patronictl -c "$HOME_DIR/n$(leader_now)/patroni.yml" switchover --force >/dev/null
    ;;
  run)
    load_env
    shift 2
    # Replaced by the command, so that its process id is the caller's $!.
    if [ "$MODE" = netns ]; then exec ip netns exec "$HUB" "$@"; else exec "$@"; fi
    ;;
  *)
    sed -n '2,20p' "$0" >&2
    exit 2
    ;;
esac

# Shared by tests/postgres/failover_test.sh and bench/failover.sh: a Patroni cluster
# (patroni_cluster.sh), two Quillmere servers on it in the cluster's hub, a bounded write load
# through both (failover_load.py), a record of which node leads (Patroni's REST API, ten
# times a second), and the faults. Source it, set BINARY, SCHEMA and WORK, call fo_start;
# fo_stop runs on exit.

FO_HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
FO_CLUSTER="$FO_HERE/patroni_cluster.sh"
FO_LOAD="$FO_HERE/failover_load.py"
FO_BOUND="${FO_BOUND:-5}"  # DATABASE_TIMEOUT of the servers
FO_PIDS=()

fo_say() { echo "[$(date -u +%H:%M:%S)] $*"; }

fo_cluster() { bash "$FO_CLUSTER" "$1" "$WORK/cluster" "${@:2}"; }
fo_in_hub() { bash "$FO_CLUSTER" run "$WORK/cluster" "$@"; }

# shellcheck source=wait_for.sh
. "$FO_HERE/wait_for.sh"
fo_wait() { wait_for "$@"; }

fo_server_up() { fo_in_hub curl -sf -m 1 -o /dev/null "http://127.0.0.1:$1/api/version"; }

fo_start() {
  mkdir -p "$WORK"
  fo_cluster start
  # shellcheck disable=SC1091
  . "$WORK/cluster/env"
  FO_PORTS=()
  local i dir port
  for i in 1 2; do
    dir="$WORK/server$i"
    mkdir -p "$dir"
    # In the hub the ports are the hub's own; on the loopback fallback they must be free here.
    port=$((20000 + RANDOM % 40000))
    while grep -q "$(printf ':%04X ' "$port")" /proc/net/tcp /proc/net/tcp6 2>/dev/null; do
      port=$((20000 + RANDOM % 40000))
    done
    FO_PORTS+=("$port")
    cat >"$dir/config.ini" <<INI
[config]
HOST = 127.0.0.1
PORT = $port
SECRET_KEY = failover-test-secret
MAX_STORAGE = 1000000000
DATABASE_URL = \`$DATABASE_URL\`
DATABASE_CONNECTIONS = 8
DATABASE_TIMEOUT = $FO_BOUND
INI
    cp "$SCHEMA" "$dir/schema-postgres.sql"
  done
  (cd "$WORK/server1" && echo y | fo_in_hub "$BINARY" init_db >"$WORK/init_db.log" 2>&1) || {
    cat "$WORK/init_db.log"
    return 1
  }
  for i in 1 2; do
    (cd "$WORK/server$i" && exec bash "$FO_CLUSTER" run "$WORK/cluster" "$BINARY" \
      >"$WORK/server$i/server.log" 2>&1) &
    FO_PIDS+=("$!")
    fo_wait 30 "server $i listening" fo_server_up "${FO_PORTS[$((i - 1))]}"
  done
  # Which node leads, ten times a second, for the database's own outage.
  (
    while [ ! -f "$WORK/load/stop" ]; do
      echo "$(date +%s.%N) $(fo_cluster leader || true)" | awk '{print $1, ($2 == "" ? 0 : $2)}'
      sleep 0.1
    done
  ) >"$WORK/leaders.txt" &
  FO_PIDS+=("$!")
  mkdir -p "$WORK/load"
  fo_in_hub python3 "$FO_LOAD" run --servers "$(IFS=,; echo "${FO_PORTS[*]}")" --writers 8 \
    --out "$WORK/load" >"$WORK/load.log" 2>&1 &
  FO_LOAD_PID=$!
  FO_PIDS+=("$!")
  fo_wait 60 "every writer signed up" test -f "$WORK/load/ready"
  : >"$WORK/faults.txt"
  fo_say "cluster, two servers (ports ${FO_PORTS[*]}) and eight writers running"
}

fo_leader() { fo_cluster leader; }

# Serving again: every server acknowledged a write sent after now.
fo_wait_serving() {
  local since
  since=$(date +%s.%N)
  fo_wait "${1:-60}" "writes acknowledged by both servers" \
    python3 "$FO_LOAD" good-after "$WORK/load" "$since"
}

# A fault from its injection to the cluster whole again, for the outages.
fo_fault_begin() { FO_FAULT_START=$(date +%s.%N); }
fo_fault_end() { echo "$1 $FO_FAULT_START $(date +%s.%N)" >>"$WORK/faults.txt"; }

# Ends the load and checks what it saw against the database's notes.
fo_finish() {
  touch "$WORK/load/stop"
  wait "$FO_LOAD_PID" || true
  local leader host_var port_var
  leader=$(fo_cluster wait-leader 0 60 | tail -1)
  host_var="NODE_HOST_$leader"
  port_var="NODE_PORT_$leader"
  fo_in_hub psql -At -c "SELECT convert_from(title, 'UTF8') FROM notes" \
    "postgresql://postgres@${!host_var}:${!port_var}/quillmere" >"$WORK/titles.txt"
  python3 "$FO_LOAD" outages "$WORK/load" "$WORK/faults.txt" "$WORK/leaders.txt" |
    tee "$WORK/outages.txt"
  python3 "$FO_LOAD" check "$WORK/load" "$WORK/titles.txt" "$FO_BOUND"
}

fo_stop() {
  touch "$WORK/load/stop" 2>/dev/null || true
  local pid
  for pid in "${FO_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # The servers run in the hub under `ip netns exec`, which they replaced: their pids are
  # the ones kept.
  for pid in "${FO_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  fo_cluster stop || true
}

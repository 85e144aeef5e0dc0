#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests.
#   cluster.sh start DIR     makes and starts a new cluster, writes its base URL to DIR/url
#   cluster.sh restart DIR   restarts it (same port), so open connections break
#   cluster.sh stop DIR      stops it and removes its files
# The cluster lives in a temp directory of its own (its path is kept in DIR/cluster), listens
# on 127.0.0.1 on a free port and on a unix socket in that directory only, and trusts the
# role `quillmere_test`, its superuser. The server refuses to run as root, so under root
# (as in CI) every server command runs as the `postgres` user.
set -euo pipefail

action="${1:-}"
state="${2:-}"
if [ -z "$action" ] || [ -z "$state" ]; then
  echo "usage: cluster.sh start|restart|stop DIR" >&2
  exit 2
fi

bin="${QUILLMERE_POSTGRES_BIN:-/usr/lib/postgresql/15/bin}"
role=quillmere_test

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# Whether something listens on TCP port $1 (IPv4 or IPv6).
port_in_use() {
  local hex
  hex=$(printf ':%04X ' "$1")
  grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

stop_cluster() {
  [ -f "$state/cluster" ] || return 0
  local home
  home="$(cat "$state/cluster")"
  if [ -d "$home/data" ]; then
    as_server_user "$bin/pg_ctl" -D "$home/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$home"
  rm -f "$state/cluster" "$state/url"
}

case "$action" in
  start)
    if [ ! -x "$bin/initdb" ]; then
      echo "cluster.sh: $bin/initdb is missing: install the test packages" \
        "(bash scripts/install-test-deps.sh)" >&2
      exit 1
    fi
    mkdir -p "$state"
    # A cluster left over from a run that was cut short goes first.
    stop_cluster
    home="$(mktemp -d /tmp/quillmere-postgres-XXXXXX)"
    echo "$home" > "$state/cluster"
    mkdir "$home/socket"
    if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$home"; fi
    as_server_user "$bin/initdb" -D "$home/data" -U "$role" --auth=trust -E UTF8 \
      --locale=C.UTF-8 >"$home/initdb.log" 2>&1 || {
      cat "$home/initdb.log" >&2
      exit 1
    }
    for attempt in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      port_in_use "$port" && continue
      # The tests make many databases and connections; durability is of no use here. A test
      # holds a lock through a restart in a prepared transaction.
      cat >"$home/data/postgresql.auto.conf" <<CONF
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$home/socket'
max_connections = 400
max_prepared_transactions = 8
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
      if as_server_user "$bin/pg_ctl" -D "$home/data" -l "$home/server.log" -w -t 60 \
        start >/dev/null 2>&1; then
        echo "postgresql://$role@127.0.0.1:$port/postgres" > "$state/url"
        echo "cluster.sh: started on 127.0.0.1:$port in $home"
        exit 0
      fi
      # Someone took the port between the check and the start: try another.
      grep -q "could not bind" "$home/server.log" 2>/dev/null || break
    done
    echo "cluster.sh: the server did not start:" >&2
    cat "$home/server.log" >&2 || true
    stop_cluster
    exit 1
    ;;
  restart)
    home="$(cat "$state/cluster")"
    as_server_user "$bin/pg_ctl" -D "$home/data" -l "$home/server.log" -m fast -w -t 60 \
      restart >/dev/null
    ;;
  # The server stops, and later starts again on the same port with the same data.
  down)
    home="$(cat "$state/cluster")"
    as_server_user "$bin/pg_ctl" -D "$home/data" -m fast -w -t 60 stop >/dev/null
    ;;
  up)
    home="$(cat "$state/cluster")"
    as_server_user "$bin/pg_ctl" -D "$home/data" -l "$home/server.log" -w -t 60 start >/dev/null
    ;;
  stop)
    stop_cluster
    ;;
  *)
    echo "usage: cluster.sh start|restart|down|up|stop DIR" >&2
    exit 2
    ;;
esac

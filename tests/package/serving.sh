# Sourced by the package's tests: starts a server on a free loopback port and stops it.

free_port() {
  perl -MIO::Socket::INET -e \
    'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport'
}

# serve LAUNCHER LOG: runs the function LAUNCHER, which execs the server, in the background
# with $port set to a free port and its standard error in LOG, and waits for GET /api/version;
# sets server_pid, port and version_body. Retries with another port if the chosen one was
# taken meanwhile; on failure shows LOG and returns 1.
serve() {
  local launcher="$1" log="$2" attempt waited
  for attempt in 1 2 3; do
    port="$(free_port)"
    "$launcher" </dev/null 2>"$log" &
    server_pid=$!
    for waited in $(seq 1 100); do
      if version_body="$(curl -sS --fail --max-time 2 "http://127.0.0.1:$port/api/version" \
        2>/dev/null)"; then
        return 0
      fi
      if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
      sleep 0.1
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  done
  cat "$log"
  return 1
}

# Stops the server with SIGTERM and waits for it to end.
stop() {
  kill -TERM "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

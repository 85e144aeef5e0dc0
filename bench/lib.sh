# shellcheck shell=bash
# Shared steps of the benchmark scripts: building, CPU split, starting the server and nginx
# in a scratch directory on loopback ports, running wrk, reading memory, cleaning up.
# Sourced by bench/*.sh; everything they start is stopped by their exit trap.

set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
# Seconds of each measured wrk run, and rounds of server and anchor taken in turn (the best
# of each side counts, which keeps a burst of other work on a shared machine from deciding).
duration="${BENCH_SECONDS:-5}"
rounds="${BENCH_ROUNDS:-2}"
wrk_threads="${BENCH_WRK_THREADS:-4}"
# Parallel compile jobs (a shared machine may want fewer than its CPUs).
build_jobs="${BENCH_BUILD_JOBS:-$(nproc)}"
# shellcheck disable=SC2034  # used by the scripts that source this file
wrk_connections="${BENCH_WRK_CONNECTIONS:-128}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-bench.XXXXXX")"
started_pids=()
# Commands run on exit once the started processes are stopped (say, stopping a database
# cluster once its clients are gone).
cleanup_steps=()

# Whether the child `pid` of this script still runs. Asks the shell's job table, not the
# system: once a child has ended, its pid may be any other process's on a busy machine.
still_running() { jobs -pr | grep -qx "$1"; }

cleanup() {
  local pid step
  for pid in "${started_pids[@]}"; do
    if still_running "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  for pid in "${started_pids[@]}"; do
    # Bounded wait, then SIGKILL for anything still there.
    for _ in $(seq 50); do still_running "$pid" || break; sleep 0.1; done
    if still_running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  done
  for step in "${cleanup_steps[@]}"; do
    eval "$step" || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s\n' "$*" >&2; }

# Builds the release server and the bench programs into $build; the build's output goes to
# $scratch/build.log and is shown only when the build fails.
build_everything() {
  bash "$root/scripts/install-deps.sh" >/dev/null
  bash "$root/scripts/install-bench-deps.sh" >/dev/null
  say "building the release server and the bench programs in $build"
  if ! build_steps >"$scratch/build.log" 2>&1; then
    tail -n 40 "$scratch/build.log" >&2
    say "the build failed"
    exit 1
  fi
  # BENCH_SERVER measures another build of the server (say, a change under test).
  server_bin="${BENCH_SERVER:-$build/quillmere}"
  tools="$build"
}

# Each step must succeed: the caller runs this under `if !`, where `set -e` does not stop it.
build_steps() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF \
    -DQUILLMERE_BENCH=ON || return 1
  cmake --build "$build" -j "$build_jobs" --target quillmere || return 1
  # grep reads the whole list: with -q it would stop early and fail the pipe (pipefail).
  if cmake --build "$build" --target help | grep bench_tools >/dev/null; then
    cmake --build "$build" -j "$build_jobs" --target bench_tools
  else
    build_tools_by_hand
  fi
}

# Used while the top CMakeLists.txt does not add bench/ yet.
build_tools_by_hand() {
  local flags=(-std=c++20 -O2 -Wall -Wextra -pthread)
  compile_if_newer "$build/bench_http" "$root/bench/bench_http.cpp" "${flags[@]}" || return 1
  compile_if_newer "$build/bench_sqlite" "$root/bench/bench_sqlite.cpp" "${flags[@]}" -lsqlite3 ||
    return 1
  if [ -f "$root/bench/hash_primitive.cpp" ]; then
    local core=(-I"$root/src" -DSPDLOG_FMT_EXTERNAL "$build/libquillmere_core.a")
    # shellcheck disable=SC2207
    local libs=($(pkg-config --libs spdlog) -lboost_json -lboost_url -lsqlite3 -lcrypto -licuuc)
    compile_if_newer "$build/hash_primitive" "$root/bench/hash_primitive.cpp" "${flags[@]}" \
      "${core[@]}" "${libs[@]}" || return 1
    # shellcheck disable=SC2046
    compile_if_newer "$build/bench_postgres" "$root/bench/bench_postgres.cpp" "${flags[@]}" \
      $(pkg-config --cflags libpq) "${core[@]}" $(pkg-config --libs libpq) "${libs[@]}"
  fi
}

compile_if_newer() {
  local out="$1" source="$2"
  shift 2
  if [ ! -x "$out" ] || [ "$source" -nt "$out" ] || [ "$build/libquillmere_core.a" -nt "$out" ]; then
    g++ "$source" -o "$out" "$@"
  fi
}

# The CPUs this shell may use, into the array all_cpus.
read_cpus() {
  local list item from to
  list="$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"
  all_cpus=()
  IFS=',' read -ra items <<<"$list"
  for item in "${items[@]}"; do
    from="${item%-*}"
    to="${item#*-}"
    for ((c = from; c <= to; c++)); do all_cpus+=("$c"); done
  done
}

# cpu_list FROM COUNT: CPUs FROM to FROM+COUNT-1 of all_cpus, comma-separated.
cpu_list() { (IFS=,; echo "${all_cpus[*]:$1:$2}"); }

# The CPUs this shell may use, split in two: up to 4 for the server and its anchor (half of
# them when there are fewer than 8), the rest for the load generator.
split_cpus() {
  read_cpus
  local count=${#all_cpus[@]}
  server_cpu_count=$((count / 2))
  [ "$server_cpu_count" -gt 4 ] && server_cpu_count=4
  [ "$server_cpu_count" -lt 1 ] && server_cpu_count=1
  server_cpus="$(IFS=,; echo "${all_cpus[*]:0:server_cpu_count}")"
  if [ "$count" -gt "$server_cpu_count" ]; then
    load_cpus="$(IFS=,; echo "${all_cpus[*]:server_cpu_count}")"
  else
    load_cpus="$server_cpus"
    say "warning: one CPU only; the load generator shares it with the server"
  fi
  say "server and anchors on CPUs $server_cpus; load generator on CPUs $load_cpus"
}

# A port nothing listens on, below the range the kernel hands out to outgoing connections
# (which would take the port from under a server that binds it a moment later).
free_port() {
  local port low=20000 high=60000 ephemeral
  read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range || ephemeral=0
  [ "$ephemeral" -gt $((low + 1000)) ] && high="$ephemeral"
  for _ in $(seq 100); do
    port=$((low + RANDOM % (high - low)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  say "no free port found"
  exit 1
}

wait_for_port() {
  local port="$1" pid="$2"
  # Ten seconds, or $port_wait_tries looks (a start-up with work to do may take longer).
  for _ in $(seq "${port_wait_tries:-200}"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    still_running "$pid" || { say "process $pid exited before listening"; return 1; }
    sleep 0.05
  done
  say "nothing listens on port $port"
  return 1
}

# start_server NAME MAX_STORAGE: a fresh working directory $scratch/NAME with config.ini,
# schema.sql (from $server_schema, default the checkout's) and database.db; the server
# ($server_bin) pinned to $server_cpus. Sets server_pid, server_port and server_dir.
# With $server_database_url set, the server uses that PostgreSQL database instead (its
# schema-postgres.sql beside it), made by init_db unless $server_init_db is "no"; servers
# sharing one database share $server_secret_key.
start_server() {
  local name="$1" max_storage="$2"
  server_dir="$scratch/$name"
  server_port="$(free_port)"
  mkdir -p "$server_dir"
  cat >"$server_dir/config.ini" <<INI
[config]
HOST = 127.0.0.1
PORT = $server_port
SECRET_KEY = ${server_secret_key:-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')}
MAX_STORAGE = $max_storage
INI
  # Further settings for this server alone, as lines of config.ini.
  [ -n "${server_extra_config:-}" ] && printf '%s\n' "$server_extra_config" >>"$server_dir/config.ini"
  if [ -n "${server_database_url:-}" ]; then
    echo "DATABASE_URL = $server_database_url" >>"$server_dir/config.ini"
    cp "$root/schema-postgres.sql" "$server_dir/schema-postgres.sql"
  else
    cp "${server_schema:-$root/schema.sql}" "$server_dir/schema.sql"
  fi
  if [ "${server_init_db:-yes}" != no ]; then
    (cd "$server_dir" && "$server_bin" init_db </dev/null 2>>"$server_dir/server.log")
  fi
  local attempt
  for attempt in 1 2 3 4 5; do
    (cd "$server_dir" && exec taskset -c "$server_cpus" "$server_bin" 2>>"$server_dir/server.log") &
    server_pid=$!
    started_pids+=("$server_pid")
    wait_for_port "$server_port" "$server_pid" 2>/dev/null && return 0
    # Another program took the port after it was chosen: try another one.
    if [ "$attempt" -lt 5 ] && ! kill -0 "$server_pid" 2>/dev/null &&
      tail -n 1 "$server_dir/server.log" | grep -q "Address already in use"; then
      server_port="$(free_port)"
      sed -i "s/^PORT = .*/PORT = $server_port/" "$server_dir/config.ini"
      continue
    fi
    break
  done
  say "the server did not start listening on port $server_port"
  tail -n 20 "$server_dir/server.log" >&2
  return 1
}

stop_server() {
  if still_running "$server_pid"; then kill -TERM "$server_pid" 2>/dev/null || true; fi
  wait "$server_pid" 2>/dev/null || true
}

# start_nginx LOCATIONS: nginx with one worker per server CPU, pinned to $server_cpus,
# answering the given location blocks; the same cross-origin headers as the server. Sets
# nginx_pid and nginx_port.
start_nginx() {
  local locations="$1" dir="$scratch/nginx"
  nginx_port="$(free_port)"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $server_cpu_count;
daemon off;
master_process on;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  keepalive_timeout 65;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    add_header Access-Control-Allow-Headers "*, Authorization";
    add_header Access-Control-Allow-Methods "*";
    add_header Access-Control-Allow-Origin "*";
$locations
  }
}
CONF
  taskset -c "$server_cpus" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  nginx_pid=$!
  started_pids+=("$nginx_pid")
  wait_for_port "$nginx_port" "$nginx_pid"
}

# nginx_return PATH CONTENT_TYPE BODY_FILE: a location block answering 200 with the file's
# bytes. The body is placed in a single-quoted nginx string, so it must hold none of ' \ $.
nginx_return() {
  local path="$1" type="$2" body
  body="$(cat "$3")"
  case "$body" in *\'* | *\\* | *\$*)
    say "body of $path cannot be written into nginx.conf"
    exit 1
    ;;
  esac
  printf '    location = %s {\n      default_type "%s";\n      return 200 '"'"'%s'"'"';\n    }\n' \
    "$path" "$type" "$body"
}

# wrk_lua FILE METHOD BODY [HEADER VALUE]...: a wrk script sending that request.
wrk_lua() {
  local file="$1" method="$2" body="$3"
  shift 3
  {
    printf 'wrk.method = "%s"\n' "$method"
    printf 'wrk.body = [==[%s]==]\n' "$body"
    printf 'wrk.headers["Content-Type"] = "application/json"\n'
    while [ $# -ge 2 ]; do
      printf 'wrk.headers["%s"] = "%s"\n' "$1" "$2"
      shift 2
    done
  } >"$file"
}

# run_wrk PORT PATH SECONDS CONNECTIONS [LUA]: prints "REQUESTS_PER_S NON_2XX SOCKET_ERRORS".
run_wrk() {
  local port="$1" path="$2" seconds="$3" connections="$4" lua="${5:-}" out
  local args=(-t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 60s)
  [ -n "$lua" ] && args+=(-s "$lua")
  # wrk needs at least as many connections as threads.
  [ "$connections" -lt "$wrk_threads" ] && args[0]="-t$connections"
  out="$(timeout $((seconds + 90)) taskset -c "$load_cpus" wrk "${args[@]}" \
    "http://127.0.0.1:$port$path")"
  printf '%s\n' "$out" >>"$scratch/wrk.log"
  awk '
    /^Requests\/sec:/ { rate = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    END { printf "%s %d %d\n", rate == "" ? 0 : rate, bad, errors }' <<<"$out"
}

# max A B
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }

# best_rate PORT PATH CONNECTIONS [LUA]: one warm-up second, then the best requests/s of
# $rounds runs of $duration seconds. Prints "RATE FAILURES", the failures (non-2xx replies
# and socket errors) of all runs added.
best_rate() {
  local port="$1" path="$2" connections="$3" lua="${4:-}" best=0 failures=0 rate bad errors
  run_wrk "$port" "$path" 1 "$connections" "$lua" >/dev/null
  for _ in $(seq "$rounds"); do
    read -r rate bad errors < <(run_wrk "$port" "$path" "$duration" "$connections" "$lua")
    failures=$((failures + bad + errors))
    best="$(max "$best" "$rate")"
  done
  echo "$best $failures"
}

# best_rates_in_turn PORT_A PORT_B PATH CONNECTIONS [LUA]: like best_rate for two servers,
# their runs taken in turn so that both meet the same moments of a shared machine. Prints
# "RATE_A FAILURES_A RATE_B FAILURES_B".
best_rates_in_turn() {
  local a="$1" b="$2" path="$3" connections="$4" lua="${5:-}"
  local best_a=0 best_b=0 failures_a=0 failures_b=0 rate bad errors
  run_wrk "$a" "$path" 1 "$connections" "$lua" >/dev/null
  run_wrk "$b" "$path" 1 "$connections" "$lua" >/dev/null
  for _ in $(seq "$rounds"); do
    read -r rate bad errors < <(run_wrk "$a" "$path" "$duration" "$connections" "$lua")
    failures_a=$((failures_a + bad + errors))
    best_a="$(max "$best_a" "$rate")"
    read -r rate bad errors < <(run_wrk "$b" "$path" "$duration" "$connections" "$lua")
    failures_b=$((failures_b + bad + errors))
    best_b="$(max "$best_b" "$rate")"
  done
  echo "$best_a $failures_a $best_b $failures_b"
}

# cpu_ticks PID: user + system clock ticks the process has used.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# wait_idle PID: waits (at most 120 s) until the process uses under a tenth of a CPU, so that
# work queued by an earlier run, such as hashes of logins whose clients left, does not count
# against the next one. Prints the seconds waited.
wait_idle() {
  local pid="$1" before after waited=0
  while [ "$waited" -lt 600 ]; do
    before="$(cpu_ticks "$pid")"
    sleep 0.2
    after="$(cpu_ticks "$pid")"
    waited=$((waited + 1))
    # 100 ticks a second: under 2 ticks in 0.2 s is under a tenth of a CPU.
    [ $((after - before)) -lt 2 ] && break
  done
  awk -v n="$waited" 'BEGIN { printf "%.1f\n", n * 0.2 }'
}

# rss_kib PID / hwm_kib PID: resident and peak resident memory in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# Starts the peak over from the current resident size.
reset_hwm() { echo 5 >"/proc/$1/clear_refs"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# figure LABEL VALUE ANCHOR_LABEL ANCHOR UNIT AIM: one result line.
figure() {
  printf '%-44s %12s %s   vs %-30s %12s %s   ratio %s   (aim %s)\n' \
    "$1" "$2" "$5" "$3" "$4" "$5" "$(ratio "$2" "$4")" "$6"
}

# api POST PATH BODY: one request to the server; prints the reply body, fails on non-2xx.
api() {
  "$tools/bench_http" request "$server_port" POST "$1" --body "$2" "${@:3}"
}

# JSON string field from a flat reply, e.g. json_field key '{"key":"abc"}'.
json_field() { sed -n 's/.*"'"$1"'":"\([^"]*\)".*/\1/p' <<<"$2"; }

signup() {
  local reply
  reply="$(api /api/signup "{\"username\":\"$1\",\"password\":\"${2:-pw}\"}")"
  json_field key "$reply"
}

report_failures() {
  [ "$2" -eq 0 ] || echo "  $1: $2 non-2xx replies or socket errors"
}

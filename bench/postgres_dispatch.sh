#!/usr/bin/env bash
# How the PostgreSQL engine waits for its round trips. The reads of POST /api/readnote (the
# session, then the note, in one read snapshot) through the engine (non-blocking libpq awaited
# on the I/O threads) and through the bounded-pool design (blocking connections, each step
# handed to a worker thread), both against the bare blocking anchor of the same protocol:
# one thread per connection. Beside them, the two statements alone in autocommit: the price
# of the snapshot. The same connections and the same CPUs for all; PostgreSQL runs on others.
# Usage: bash bench/postgres_dispatch.sh   (BENCH_SECONDS, BENCH_ROUNDS; BENCH_CONNECTIONS,
# default 4; BENCH_CLIENTS, the engine's concurrent requests, default 4 per connection)
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build_everything
split_cpus
connections="${BENCH_CONNECTIONS:-4}"
clients="${BENCH_CLIENTS:-$((connections * 4))}"

# A throwaway cluster of the tests' kind, its server pinned to the CPUs the programs leave.
cluster_state="$scratch/cluster"
bash "$root/tests/postgres/cluster.sh" start "$cluster_state" >/dev/null
stop_cluster() { bash "$root/tests/postgres/cluster.sh" stop "$cluster_state" || true; cleanup; }
trap stop_cluster EXIT
postmaster="$(head -n 1 "$(cat "$cluster_state/cluster")/data/postmaster.pid")"
taskset -cp "$load_cpus" "$postmaster" >/dev/null
base_url="$(cat "$cluster_state/url")"
psql -q "$base_url" -c "CREATE DATABASE bench" >/dev/null
url="${base_url%/*}/bench"
PGOPTIONS="-c client_min_messages=warning" psql -q "$url" -f "$root/schema-postgres.sql" >/dev/null

token="benchtoken$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
digest="$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
content="$(head -c 1024 /dev/zero | tr '\0' 'q')"
psql -q "$url" >/dev/null <<SQL
INSERT INTO users (username, lowerusername, password, created) VALUES ('bench', 'bench', 'h', '1');
INSERT INTO sessions (session, id, device) VALUES ('$digest', 1, '');
INSERT INTO notes (creator, created, edited, title, content)
  VALUES (1, '1', '1', 'bench note', convert_to('$content', 'UTF8'));
SQL
note_id=1

io_threads="$server_cpu_count"
declare -A best=([anchor]=0 [autocommit]=0 [pool]=0 [engine]=0)
for round in $(seq "$rounds"); do
  for mode in anchor autocommit pool engine; do
    read -r _ rate errors < <(taskset -c "$server_cpus" "$tools/pg_dispatch" "$url" "$mode" \
      "$connections" "$clients" "$io_threads" "$duration" "$token" "$note_id")
    [ "$errors" = 0 ] || say "$mode: $errors failed reads in round $round"
    best[$mode]="$(max "${best[$mode]}" "$rate")"
  done
done

say "readnote's reads on $connections connections, CPUs $server_cpus (PostgreSQL on $load_cpus):"
printf 'anchor (blocking, one thread per connection)  %8.0f reads/s\n' "${best[anchor]}"
printf 'the two statements alone, in autocommit       %8.0f reads/s  %s of the anchor\n' \
  "${best[autocommit]}" "$(ratio "${best[autocommit]}" "${best[anchor]}")"
printf 'bounded pool, hand-offs to workers            %8.0f reads/s  %s of the anchor\n' \
  "${best[pool]}" "$(ratio "${best[pool]}" "${best[anchor]}")"
printf 'the engine: libpq on the Asio loop            %8.0f reads/s  %s of the anchor\n' \
  "${best[engine]}" "$(ratio "${best[engine]}" "${best[anchor]}")"
printf 'engine / pool                                 %s\n' "$(ratio "${best[engine]}" "${best[pool]}")"

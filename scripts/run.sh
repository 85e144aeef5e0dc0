#!/usr/bin/env bash
# Installs, builds, prepares the working directory var/ (config.ini with a fresh random
# SECRET_KEY, schema.sql, database.db) where they are missing, and serves from there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"

workdir="$root/var"
mkdir -p "$workdir"
if [ ! -f "$workdir/config.ini" ]; then
  secret="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
  umask 077
  cat > "$workdir/config.ini" <<INI
[config]
HOST = 127.0.0.1
PORT = 8080
SECRET_KEY = $secret
MAX_STORAGE = 10000000
INI
  echo "run: wrote $workdir/config.ini with a new random SECRET_KEY"
fi
[ -f "$workdir/schema.sql" ] || cp "$root/schema.sql" "$workdir/schema.sql"
cd "$workdir"
if [ ! -f database.db ]; then
  "$root/build/quillmere" init_db </dev/null
fi
exec "$root/build/quillmere"

#!/usr/bin/env bash
# Installs the Debian packages the benchmarks under bench/ need on top of install-deps.sh:
# the reference web server, the load generator, taskset, and for the PostgreSQL benchmarks
# the client library, the PostgreSQL 15 server of which they start a throwaway cluster, and
# ss (iproute2), which counts the connections a server holds to it; and an English word list
# (wamerican), from which the search benchmark writes its notes.
# Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(nginx wrk util-linux libsqlite3-dev libssl-dev libpq-dev postgresql iproute2 wamerican)

exec bash "$(dirname "$0")/install-packages.sh" install-bench-deps "${packages[@]}"

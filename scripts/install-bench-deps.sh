#!/usr/bin/env bash
# Installs the Debian packages the benchmarks under bench/ need on top of install-deps.sh:
# the reference web server, the load generator and taskset.
# Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(nginx wrk util-linux libsqlite3-dev libssl-dev)

exec bash "$(dirname "$0")/install-packages.sh" install-bench-deps "${packages[@]}"

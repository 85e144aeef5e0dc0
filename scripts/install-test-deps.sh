#!/usr/bin/env bash
# Installs the Debian packages that only the tests need on top of install-deps.sh: the
# PostgreSQL 15 server, of which the tests start throwaway clusters (tests/postgres/cluster.sh).
# Serving needs none of them. Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(postgresql util-linux)

exec bash "$(dirname "$0")/install-packages.sh" install-test-deps "${packages[@]}"

#!/usr/bin/env bash
# Installs the Debian packages the server, its tests and its benchmarks need.
# Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3 libpq-dev libssl-dev libicu-dev libspdlog-dev libfmt-dev
  prometheus-cpp-dev
  libgtest-dev googletest
  curl dpkg-dev
)
# The API description's validator runs on Node.js. A machine that already has node and npm
# (from any source) keeps them; Debian's packages serve a machine that has neither.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

exec bash "$(dirname "$0")/install-packages.sh" install-deps "${packages[@]}"

#!/usr/bin/env bash
# Installs the Debian packages the benchmarks under bench/ need on top of install-deps.sh:
# the reference web server, the load generator and taskset.
# Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(nginx wrk util-linux libsqlite3-dev libssl-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-bench-deps: all packages are already installed"
  exit 0
fi

echo "install-bench-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian packages that fuzz/run.sh needs beyond scripts/install-deps.sh: clang
# and its runtime libraries (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer).
# The ordinary build and the corpus replay in the test suite do not need them.
# Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(clang-14 libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "fuzz/install-deps: all packages are already installed"
  exit 0
fi

echo "fuzz/install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

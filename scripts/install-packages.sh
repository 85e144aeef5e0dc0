#!/usr/bin/env bash
# Usage: install-packages.sh NAME PACKAGE...
# Installs those Debian packages that are missing (apt-get, through sudo when not root);
# does nothing, and says so, when every one is already there. NAME prefixes the messages.
set -euo pipefail

name="$1"
shift
missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "$name: all packages are already installed"
  exit 0
fi

echo "$name: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

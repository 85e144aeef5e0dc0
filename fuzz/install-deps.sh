#!/usr/bin/env bash
# Installs the Debian packages that fuzz/run.sh needs beyond scripts/install-deps.sh: clang
# and its runtime libraries (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer).
# The ordinary build and the corpus replay in the test suite do not need them.
# Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(clang-14 libclang-rt-14-dev)

exec bash "$(dirname "$0")/../scripts/install-packages.sh" fuzz/install-deps "${packages[@]}"

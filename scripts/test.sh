#!/usr/bin/env bash
# Installs, builds and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" "$@"
bash "$root/scripts/install-test-deps.sh"
# The browser journeys fail rather than skip when Chromium is missing: it was installed above.
export QUILLMERE_REQUIRE_BROWSER=1
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" --timeout 600

#!/usr/bin/env bash
# The web client in headless Chromium against a release server (bench/web_page.mjs): the
# page's bytes on a first visit and with the Markdown library (aim: at most 150 KB, no
# request outside the server); then for an account of 2,000 notes (the most the page reads
# whole) and one of 10,000 (listed a window at a time), the time to a usable list (aim: at
# most 1 s) with the requests and bytes it took, and from a keystroke in the filter, a new
# sort order, or the last keystroke of a word typed in the search to the frame showing the
# result (aim: at most 100 ms each).
# Usage: bash bench/web.sh   (BENCH_NOTES, BENCH_RUNS tune it; BENCH_BUILD_DIR, BENCH_SERVER
# as for the other benchmarks)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"

bash "$root/scripts/install-deps.sh" >/dev/null
bash "$root/scripts/install-test-deps.sh" >/dev/null
echo "building the release server in $build" >&2
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF &&
       cmake --build "$build" -j "$(nproc)" --target quillmere; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "the build failed" >&2
  exit 1
fi

# The browser tests' pinned Playwright, installed beside the bench's copy of the scripts.
work="$build/web-bench"
mkdir -p "$work"
cp "$root/tests/browser/package.json" "$root/tests/browser/package-lock.json" \
  "$root/tests/browser/support.mjs" "$root/bench/web_page.mjs" "$work/"
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts --prefer-offline) >"$log" 2>&1 ||
    { cat "$log" >&2; exit 1; }
  cp "$work/package-lock.json" "$work/node_modules/.installed-lock"
fi

QUILLMERE_BINARY="${BENCH_SERVER:-$build/quillmere}" QUILLMERE_SCHEMA="$root/schema.sql" \
  node "$work/web_page.mjs"

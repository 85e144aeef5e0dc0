#!/usr/bin/env bash
# Runs the browser journeys: the pinned Playwright and axe-core of package-lock.json,
# installed with npm ci into a work directory of the build tree (the source tree stays
# clean), drive Debian's Chromium against the server binary.
#
# Usage: browser_test.sh WORK_DIR SOURCE_DIR SERVER_BINARY
# Skips (status 77) without node, npm or chromium, unless QUILLMERE_REQUIRE_BROWSER=1 (set
# by scripts/test.sh, which installs them), where it fails instead.
set -euo pipefail

work="$1"
source_dir="$2"
binary="$3"
here="$source_dir/tests/browser"

missing() {
  if [ "${QUILLMERE_REQUIRE_BROWSER:-}" = 1 ]; then
    echo "FAIL: $1"
    exit 1
  fi
  echo "SKIP: $1"
  exit 77
}

for tool in node npm; do
  command -v "$tool" >/dev/null || missing "$tool is not installed (scripts/install-deps.sh installs it)"
done
if [ -z "${QUILLMERE_CHROMIUM:-}" ] && ! command -v chromium >/dev/null &&
   ! command -v chromium-browser >/dev/null; then
  missing "chromium is not installed (scripts/install-test-deps.sh installs it)"
fi

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"

# Installs again only when the lock file changed. The npm cache serves repeated installs,
# so the registry is asked only for what it does not hold.
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  npm_ci() { (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts "$@") >"$work/npm.log" 2>&1; }
  if ! npm_ci --offline && ! npm_ci --prefer-offline; then
    cat "$work/npm.log"
    if ! (cd "$work" && npm ping) >/dev/null 2>&1; then
      missing "the npm registry is unreachable and the cache lacks Playwright or axe-core"
    fi
    echo "FAIL: npm ci"
    exit 1
  fi
  cp "$work/package-lock.json" "$work/node_modules/.installed-lock"
fi

export QUILLMERE_BINARY="$binary"
export QUILLMERE_SCHEMA="$source_dir/schema.sql"
export QUILLMERE_SOURCE="$source_dir"
cd "$work"
exec node --test --test-reporter=tap journeys.test.mjs

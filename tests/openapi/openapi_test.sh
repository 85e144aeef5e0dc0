#!/usr/bin/env bash
# Validates docs/openapi.yaml with the pinned validator of package-lock.json, installed with
# npm ci into a work directory of the build tree (the source tree stays clean).
#
# Usage: openapi_test.sh WORK_DIR SOURCE_DIR
set -euo pipefail

work="$1"
source_dir="$2"
here="$source_dir/tests/openapi"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/validate.mjs" "$work/"

# Installs again only when the lock file changed. The npm cache serves repeated installs,
# so the registry is asked only for what it does not hold.
if ! cmp -s "$work/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  npm_ci() { (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts "$@") >"$work/npm.log" 2>&1; }
  if ! npm_ci --offline && ! npm_ci --prefer-offline; then
    cat "$work/npm.log"
    if ! (cd "$work" && npm ping) >/dev/null 2>&1; then
      echo "SKIP: the npm registry is unreachable and the cache lacks the validator"
      exit 77
    fi
    echo "FAIL: npm ci"
    exit 1
  fi
  cp "$work/package-lock.json" "$work/node_modules/.installed-lock"
fi

node "$work/validate.mjs" "$source_dir/docs/openapi.yaml"

#!/usr/bin/env bash
# Refreshes the web client's vendored library (web/assets/vendor/) from the version pinned in
# tests/browser/package-lock.json, which the browser tests check it against. Building and
# serving never need npm: the file is part of the sources. Run after changing that version.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$root/tests/browser/package.json" "$root/tests/browser/package-lock.json" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
package="$work/node_modules/markdown-it"
cp "$package/dist/browser/markdown-it.umd.min.js" "$root/web/assets/vendor/"
cp "$package/LICENSE" "$root/web/assets/vendor/markdown-it.LICENSE.txt"
echo "web/assets/vendor: markdown-it $(node -p "require('$package/package.json').version")"

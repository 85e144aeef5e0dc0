#!/usr/bin/env bash
# Installs the Debian packages that only the tests need, on top of install-deps.sh: the
# browser the web client's journeys run in, and fonts for it to render text with.
# scripts/run.sh never runs this, so serving never downloads a browser.
# Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(chromium fonts-dejavu-core fonts-liberation)

exec bash "$(dirname "$0")/install-packages.sh" install-test-deps "${packages[@]}"

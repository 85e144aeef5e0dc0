#!/usr/bin/env bash
# Installs the Debian packages that only the tests need, on top of install-deps.sh: the
# PostgreSQL 15 server, of which the tests start throwaway clusters (tests/postgres/cluster.sh),
# the browser the web client's journeys run in, with fonts for it to render text with, the
# sqlite3 shell, with which a journey breaks the server's database behind its back, lintian
# with man-db and groff, which check the Debian package and its manual page, for the
# failover tests (tests/postgres/patroni_cluster.sh) Patroni, etcd, nftables, ip, curl and
# Python, and the Prometheus server that a test has scrape the metrics listener.
# scripts/run.sh never runs this, so serving never downloads a browser or a database server.
# Does nothing (and says so) when every package is already there.
set -euo pipefail

packages=(postgresql util-linux chromium fonts-dejavu-core fonts-liberation sqlite3 lintian man-db
  groff-base patroni etcd-server etcd-client nftables iproute2 curl python3 prometheus)

exec bash "$(dirname "$0")/install-packages.sh" install-test-deps "${packages[@]}"

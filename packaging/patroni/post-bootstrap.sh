#!/bin/sh
# Patroni's post_bootstrap for Quillmere: run once by the first primary, with the
# superuser's connection URL as its argument. Makes the role `quillmere` (set its password
# afterwards: psql -c '\password quillmere' on the primary) and the database `quillmere`
# it owns; then run `quillmere init_db` from one server's working directory.
set -eu
psql -v ON_ERROR_STOP=1 "$1" <<'SQL'
CREATE ROLE quillmere LOGIN;
CREATE DATABASE quillmere OWNER quillmere;
SQL

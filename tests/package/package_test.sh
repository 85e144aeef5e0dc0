#!/usr/bin/env bash
# Builds the Debian package with cpack, checks its control data and contents, unpacks it into
# a scratch root with dpkg -x and runs the unpacked start helper against a scratch state
# directory: the first start must write config.ini and database.db and serve; a second start
# must keep both. lintian must find no error and no warning in it, its manual page must render
# without a warning, and, as root, installing, removing and purging it with dpkg (in a
# copy-on-write view of this machine, install_cycle.sh) must leave behind only the state the
# operator keeps on removal, and nothing after the purge.
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION CPACK
set -euo pipefail

build_dir="$1"
source_dir="$2"
version="$3"
cpack="$4"

for tool in dpkg-deb dpkg dpkg-parsechangelog curl perl lintian man gzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

scratch="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Runs a command with its output kept aside, shown only when the command fails.
quietly() {
  local output
  if output="$("$@" 2>&1)"; then return 0; fi
  echo "$output"
  return 1
}
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# --- build ---------------------------------------------------------------------------------
(cd "$build_dir" && "$cpack" -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
arch="$(dpkg --print-architecture)"
deb="$scratch/out/quillmere_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  ls -l "$scratch/out"
  echo "FAIL: no $deb"
  exit 1
fi
echo "ok: built $(basename "$deb")"

# --- control data --------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is quillmere" [ "$(field Package)" = quillmere ]
check "Version is $version" [ "$(field Version)" = "$version" ]
check "Architecture is $arch" [ "$(field Architecture)" = "$arch" ]
depends="$(field Depends)"
for library in libsqlite3-0 libpq5 libssl3 libboost-json1.81.0 libicu; do
  check "Depends names $library" grep -q "$library" <<<"$depends"
done
info="$(dpkg-deb -I "$deb")"
for script in postinst prerm postrm; do
  check "control archive holds $script" grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " \
    <<<"$info"
done

# --- contents: exactly these files, with these modes, owned by root --------------------------
expected_files="-rwxr-xr-x ./usr/bin/quillmere
-rwxr-xr-x ./usr/lib/quillmere/quillmere-start
-rw-r--r-- ./usr/lib/systemd/system/quillmere.service
-rw-r--r-- ./usr/share/doc/quillmere/README.md
-rw-r--r-- ./usr/share/doc/quillmere/changelog.gz
-rw-r--r-- ./usr/share/doc/quillmere/copyright
-rw-r--r-- ./usr/share/doc/quillmere/openapi.yaml
-rw-r--r-- ./usr/share/man/man8/quillmere.8.gz
-rw-r--r-- ./usr/share/quillmere/config.ini.example
-rw-r--r-- ./usr/share/quillmere/schema-postgres.sql
-rw-r--r-- ./usr/share/quillmere/schema.sql"
listing="$(dpkg-deb -c "$deb")"
actual_files="$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing" | LC_ALL=C sort -k2)"
if [ "$actual_files" = "$expected_files" ]; then
  echo "ok: package holds exactly the expected files"
else
  fail "package files differ"
  diff <(echo "$expected_files") <(echo "$actual_files") || true
fi
check "every entry is owned by root/root" \
  [ -z "$(awk '$2 != "root/root"' <<<"$listing")" ]
check "every directory is rwxr-xr-x" \
  [ -z "$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$listing")" ]

# --- unpacked files ------------------------------------------------------------------------
root="$scratch/root"
dpkg -x "$deb" "$root"
check "schema.sql is the repository's" cmp -s "$root/usr/share/quillmere/schema.sql" \
  "$source_dir/schema.sql"
check "schema-postgres.sql is the repository's" \
  cmp -s "$root/usr/share/quillmere/schema-postgres.sql" "$source_dir/schema-postgres.sql"
check "the example config is the repository's" \
  cmp -s "$root/usr/share/quillmere/config.ini.example" "$source_dir/packaging/config.ini.example"
check "the binary is stripped" \
  bash -c "! LC_ALL=C readelf -S '$root/usr/bin/quillmere' | grep -q '\.debug_info'"
for script in quillmere-start; do
  check "$script parses" bash -n "$root/usr/lib/quillmere/$script"
done
control="$scratch/control"
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  check "$script parses" sh -n "$control/$script"
done

# --- licence, changelog, manual page -------------------------------------------------------
doc="$root/usr/share/doc/quillmere"
check "copyright is in the machine-readable format" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$doc/copyright"
check "copyright names Apache-2.0 and the common licence" \
  bash -c "grep -qx 'License: Apache-2.0' '$doc/copyright' &&
    grep -qF '/usr/share/common-licenses/Apache-2.0' '$doc/copyright'"
check "the common licence text is there" [ -s /usr/share/common-licenses/Apache-2.0 ]
check "LICENSE names Apache-2.0" grep -qx 'SPDX-License-Identifier: Apache-2.0' \
  "$source_dir/LICENSE"
# gzip -9n: the header's flags byte names no file and its time stamp is zero.
gzip_header() { od -An -tx1 -N8 "$1" | tr -d ' \n'; }
for compressed in "$doc/changelog.gz" "$root/usr/share/man/man8/quillmere.8.gz"; do
  check "$(basename "$compressed") is gzip without name or time" \
    [ "$(gzip_header "$compressed")" = 1f8b080000000000 ]
  check "$(basename "$compressed") is compressed at level 9" \
    cmp -s "$compressed" <(gzip -dc "$compressed" | gzip -9n)
done
gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
check "the changelog's latest entry is this version" \
  [ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ]
man_warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings=w -E UTF-8 -l -Tutf8 -Z "$root/usr/share/man/man8/quillmere.8.gz" 2>&1 >/dev/null)"
check "man -l renders quillmere(8) without a warning (groff -ww)" [ -z "$man_warnings" ]
[ -z "$man_warnings" ] || echo "$man_warnings"
page="$(MANWIDTH=200 man -l "$root/usr/share/man/man8/quillmere.8.gz" 2>/dev/null)"
for name in init_db migrate_db copy_db HOST PORT SECRET_KEY MAX_STORAGE DATABASE_URL \
  DATABASE_CONNECTIONS SIGTERM "EXIT STATUS" openapi.yaml; do
  check "quillmere(8) covers $name" grep -qF "$name" <<<"$page"
done
# Every key the server reads from config.ini has its place on the page.
for key in $(grep -ohE 'setting\("[A-Z_]+"\)' "$source_dir"/src/server/*.cpp | sort -u |
  sed -E 's/setting\("([A-Z_]+)"\)/\1/'); do
  check "quillmere(8) describes $key with CONFIG.$key" grep -qF "$key (CONFIG.$key)" <<<"$page"
done

# --- lintian -------------------------------------------------------------------------------
# Errors and warnings fail; informational tags are shown but pass.
lintian_output="$(lintian --display-info "$deb" 2>&1)" || true
echo "lintian says:"
sed 's/^/  /' <<<"$lintian_output"
check "lintian reports no error and no warning" \
  bash -c "! grep -qE '^[EW]: ' <<<\"\$1\"" _ "$lintian_output"
# The program is built and stripped as Debian's build flags and helpers would.
check "lintian finds the program hardened and stripped" \
  bash -c "! grep -qE ': (hardening-|binary-has-unneeded-section)' <<<\"\$1\"" _ "$lintian_output"

unit="$root/usr/lib/systemd/system/quillmere.service"
for line in \
  "ExecStart=/usr/lib/quillmere/quillmere-start" \
  "DynamicUser=yes" \
  "StateDirectory=quillmere" \
  "WorkingDirectory=/var/lib/quillmere" \
  "UMask=0077" \
  "NoNewPrivileges=yes" \
  "CapabilityBoundingSet=" \
  "ProtectSystem=strict" \
  "ProtectHome=yes" \
  "PrivateTmp=yes" \
  "PrivateDevices=yes" \
  "ProtectKernelTunables=yes" \
  "ProtectKernelModules=yes" \
  "ProtectKernelLogs=yes" \
  "ProtectControlGroups=yes" \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
  "MemoryDenyWriteExecute=yes" \
  "LockPersonality=yes" \
  "SystemCallFilter=@system-service" \
  "WantedBy=multi-user.target"; do
  check "unit sets $line" grep -qxF "$line" "$unit"
done
if command -v systemd-analyze >/dev/null; then
  # verify wants the ExecStart program to exist: point it at the unpacked helper.
  sed "s|^ExecStart=.*|ExecStart=$root/usr/lib/quillmere/quillmere-start|" "$unit" \
    >"$scratch/quillmere.service"
  check "systemd-analyze verify accepts the unit" \
    quietly systemd-analyze verify --man=no "$scratch/quillmere.service"
  # The overall exposure score runs from 0 (locked down) to 10 (no sandbox); 1.5 and under is
  # what the settings above give.
  check "systemd-analyze security rates the unit 1.5 or better" \
    quietly systemd-analyze security --offline=yes --threshold=15 "$scratch/quillmere.service"
else
  echo "note: systemd-analyze not installed; unit checked by its lines only"
fi

# --- run the unpacked helper ---------------------------------------------------------------
state="$scratch/state"

source "$(dirname "$0")/serving.sh"
# start LOG: the unpacked helper on a free port, serving from the scratch state directory.
launch_unpacked() {
  exec env QUILLMERE_STATE_DIR="$state" "CONFIG.HOST=127.0.0.1" "CONFIG.PORT=$port" \
    "$root/usr/lib/quillmere/quillmere-start"
}
start() { serve launch_unpacked "$1"; }

post() {  # post PATH BODY: prints the status line's code, a newline, then the body
  curl -sS --max-time 10 -o "$scratch/reply" -w '%{http_code}\n' \
    "http://127.0.0.1:$port$1" -d "$2"
  cat "$scratch/reply"
}

if ! start "$scratch/first.log"; then
  echo "FAIL: the unpacked server did not answer GET /api/version"
  exit 1
fi
check "GET /api/version answers the version text" \
  [ "$version_body" = "Quillmere Version 2.0 Beta 1" ]
check "the helper became the unpacked server" \
  [ "$(readlink -f "/proc/$server_pid/exe")" = "$(readlink -f "$root/usr/bin/quillmere")" ]
check "config.ini is mode 600" [ "$(stat -c %a "$state/config.ini")" = 600 ]
secret="$(sed -n 's/^SECRET_KEY = //p' "$state/config.ini")"
check "config.ini holds a random 64-digit hex SECRET_KEY" \
  grep -qxE '[0-9a-f]{64}' <<<"$secret"
check "config.ini keeps the example's other settings" \
  diff <(grep -v '^SECRET_KEY' "$state/config.ini") \
  <(grep -v '^SECRET_KEY' "$root/usr/share/quillmere/config.ini.example")
check "schema.sql was copied" cmp -s "$state/schema.sql" "$source_dir/schema.sql"
check "schema-postgres.sql was copied" cmp -s "$state/schema-postgres.sql" "$source_dir/schema-postgres.sql"
check "database.db was created" [ -s "$state/database.db" ]
check "no side directory is left" [ ! -e "$state/.init" ]
check "the first start logged the generated database" \
  grep -q '\[INFO\] Generated database' "$scratch/first.log"

signup="$(post /api/signup '{"username":"packaged","password":"pw"}')"
check "sign-up works on the new database" grep -qE '^200$' <<<"$(head -1 <<<"$signup")"
users="$(post /api/listusers "{\"masterkey\":\"$secret\"}")"
check "the written SECRET_KEY is the server's" \
  grep -q '"username":"packaged"' <<<"$users"
cp "$state/config.ini" "$scratch/config.first"
stop

if ! start "$scratch/second.log"; then
  echo "FAIL: the second start did not answer"
  exit 1
fi
check "the second start keeps config.ini" cmp -s "$state/config.ini" "$scratch/config.first"
check "the second start does not regenerate the database" \
  bash -c "! grep -q 'Generated database' '$scratch/second.log'"
again="$(post /api/signup '{"username":"packaged","password":"pw"}')"
check "the account made before the restart is still there" \
  grep -q '"error":"Username is taken"' <<<"$again"
stop

# --- dpkg -i, -r, -P -----------------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root; dpkg -i, -r and -P not tried"
elif ! command -v unshare >/dev/null; then
  echo "note: unshare not installed; dpkg -i, -r and -P not tried"
else
  cycle_status=0
  unshare --mount bash "$(dirname "$0")/install_cycle.sh" "$deb" "$scratch/cycle" || cycle_status=$?
  case "$cycle_status" in
    0) ;;
    77) echo "note: no overlay file system here; dpkg -i, -r and -P not tried" ;;
    *) fail "dpkg -i, -r and -P" ;;
  esac
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package test passed"

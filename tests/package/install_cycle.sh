#!/usr/bin/env bash
# Installs, serves, reinstalls, removes and purges the package with dpkg in a copy-on-write
# view of this machine's own root: an overlay over / whose writes land on a tmpfs, seen only
# in a mount namespace of its own. The real system is never touched, and the overlay's upper
# layer holds exactly what the steps left behind, which after the purge must be dpkg's own
# records alone.
#
# Usage, as root: unshare --mount install_cycle.sh DEB SCRATCH
# Prints ok:/FAIL: lines; exits 1 if a check failed, 77 if the overlay cannot be made here.
set -euo pipefail

deb="$(readlink -f "$1")"
scratch="$2"

mount --make-rprivate /
layers="$scratch/layers"
merged="$scratch/merged"
mkdir -p "$layers" "$merged"
mount -t tmpfs tmpfs "$layers"
mkdir "$layers/upper" "$layers/work"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" \
  "$merged" 2>"$scratch/overlay.log"; then
  cat "$scratch/overlay.log"
  exit 77
fi
upper="$layers/upper"
mount -t proc proc "$merged/proc"
mount --rbind /dev "$merged/dev"

server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
# Runs a command inside the view, its output kept aside and shown only when it fails.
in_root() {
  local output
  if output="$(chroot "$merged" "$@" 2>&1)"; then return 0; fi
  echo "$output"
  return 1
}
package_status() { chroot "$merged" dpkg-query -W -f '${Status}' quillmere 2>/dev/null || true; }

cp "$merged/var/lib/dpkg/status" "$scratch/status.before"
# systemd's DynamicUser= keeps the state in /var/lib/private, which this view may lack.
private_existed=no
if [ -e /var/lib/private ]; then private_existed=yes; fi
state="$merged/var/lib/quillmere"

# --- install -------------------------------------------------------------------------------
check "dpkg -i installs the package" in_root dpkg -i "$deb"
check "dpkg records it as installed" [ "$(package_status)" = "install ok installed" ]
check "man finds quillmere(8)" \
  [ "$(chroot "$merged" man -w 8 quillmere 2>/dev/null)" = /usr/share/man/man8/quillmere.8.gz ]
check "installing creates no state directory" [ ! -e "$state" ]

# --- serve once, as the unit would, so that there is state to keep --------------------------
source "$(dirname "$0")/serving.sh"
launch_installed() {
  exec chroot "$merged" env "CONFIG.HOST=127.0.0.1" "CONFIG.PORT=$port" \
    /usr/lib/quillmere/quillmere-start
}
if serve launch_installed "$scratch/installed.log"; then
  echo "ok: the installed server serves from /var/lib/quillmere"
  stop
else
  fail "the installed server did not answer GET /api/version"
fi
check "the first start wrote config.ini and database.db" \
  [ -s "$state/config.ini" -a -s "$state/database.db" ]
kept="$scratch/kept"
mkdir "$kept"
cp -a "$state/config.ini" "$state/database.db" "$kept/" 2>/dev/null || true

# --- reinstall: the upgrade path of the scripts ---------------------------------------------
check "dpkg -i again upgrades in place" in_root dpkg -i "$deb"
check "the upgrade keeps config.ini" cmp -s "$state/config.ini" "$kept/config.ini"

# --- remove --------------------------------------------------------------------------------
check "dpkg -r removes the package" in_root dpkg -r quillmere
check "dpkg keeps only its configuration record" \
  [ "$(package_status)" = "deinstall ok config-files" ]
check "the files are gone" [ ! -e "$merged/usr/bin/quillmere" -a \
  ! -e "$merged/usr/share/man/man8/quillmere.8.gz" -a ! -e "$merged/usr/share/quillmere" ]
check "removing masks the unit" \
  [ "$(readlink "$merged/etc/systemd/system/quillmere.service")" = /dev/null ]
check "removing keeps config.ini" cmp -s "$state/config.ini" "$kept/config.ini"
check "removing keeps database.db" cmp -s "$state/database.db" "$kept/database.db"

# Where systemd ran the service, the state lies in /var/lib/private behind a link: make that
# layout from the state the helper wrote, so that the purge meets it.
mkdir -p -m 0700 "$merged/var/lib/private"
mv "$state" "$merged/var/lib/private/quillmere"
ln -s private/quillmere "$state"

# --- purge ---------------------------------------------------------------------------------
check "dpkg -P purges the package" in_root dpkg -P quillmere
forgotten() { [ -z "$(package_status)" ] || [ "$(package_status)" = "unknown ok not-installed" ]; }
check "dpkg forgets it" forgotten
check "purging removes /var/lib/quillmere" [ ! -e "$state" -a ! -L "$state" ]
check "purging removes /var/lib/private/quillmere" [ ! -e "$merged/var/lib/private/quillmere" ]
check "dpkg's status file is as before" cmp -s "$merged/var/lib/dpkg/status" "$scratch/status.before"

# --- what is left: everything the three steps wrote outside dpkg's and man's own records -----
# dpkg keeps its database and log; man-db's trigger rewrites its index; /var/lib/private
# stands for systemd's directory, made above when this machine had none.
left="$(cd "$upper" && find . -mindepth 1 \( -path ./var/lib/dpkg -o -path ./var/log/dpkg.log \
  -o -path ./var/cache/man \) -prune -o -printf '%P\n' | LC_ALL=C sort)"
leftovers=""
while IFS= read -r entry; do
  [ -n "$entry" ] || continue
  if [ "$entry" = var/lib/private ] && [ "$private_existed" = no ]; then continue; fi
  if [ -d "$upper/$entry" ] && [ ! -L "$upper/$entry" ] && [ -d "/$entry" ] && [ ! -L "/$entry" ]; then
    # A directory copied up because something inside it changed: only its contents count,
    # and it must keep its mode and owner.
    if [ "$(stat -c '%a %u %g' "$upper/$entry")" = "$(stat -c '%a %u %g' "/$entry")" ]; then
      continue
    fi
  fi
  leftovers+="$entry"$'\n'
done <<<"$left"
if [ -z "$leftovers" ]; then
  echo "ok: install, remove and purge leave nothing behind"
else
  fail "install, remove and purge left these behind:"
  printf '  %s\n' $leftovers
fi

[ "$failures" -eq 0 ]

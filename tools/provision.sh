#!/usr/bin/env bash
# Creates (once) a Debian-unstable root holding Python 3.14 and every build and test
# dependency, and keeps it in a cache directory outside the checkout for later runs.
# Usage: tools/provision.sh            (prints the root's path on its last line)
# VARDEL_ROOT: where the root lives (default /var/cache/vardel-cpp/sid-root).
# VARDEL_MIRROR: the Debian mirror to build it from (default: the one in this machine's apt sources).
set -euo pipefail

ROOT="${VARDEL_ROOT:-/var/cache/vardel-cpp/sid-root}"
PACKAGES=(
  python3 python3-dev python3-numpy python3-pytest python3-scipy
  pybind11-dev libboost-dev libeigen3-dev libparallel-hashmap-dev libbs-thread-pool-dev
  libgtest-dev g++ cmake ninja-build
  valgrind
)

log() { echo "[provision] $*" >&2; }

# The mirror comes from the machine: VARDEL_MIRROR, else the host's own apt sources.
mirror() {
  local uri="${VARDEL_MIRROR:-}"
  if [ -z "$uri" ] && compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    uri=$(grep -h '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' \
          | grep -E '/debian/?$' | head -n 1 || true)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(grep -E '^deb ' /etc/apt/sources.list | awk '{print $2}' \
          | grep -E '/debian/?$' | head -n 1 || true)
  fi
  if [ -z "$uri" ]; then
    log "no Debian mirror found in this machine's apt sources; set VARDEL_MIRROR to one (a URL ending in /debian)"
    exit 1
  fi
  echo "$uri"
}

if [ -f "$ROOT/.vardel-complete" ]; then
  missing=()
  for p in "${PACKAGES[@]}"; do
    chroot "$ROOT" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
      || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "adding packages to $ROOT: ${missing[*]}"
    unshare --mount --fork bash -c '
      set -e
      root=$1; shift
      mount -t proc proc "$root/proc"
      cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
      chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update -q
      chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
    ' add-packages "$ROOT" "${missing[@]}" >&2
  fi
  echo "$ROOT"
  exit 0
fi

# A folder that is neither empty nor one of our roots is the user's: never build over it.
if [ -e "$ROOT" ] && { [ ! -d "$ROOT" ] || [ -n "$(ls -A "$ROOT")" ]; }; then
  log "$ROOT exists and is not a root made by this script (no .vardel-complete in it);"
  log "move it away, or set VARDEL_ROOT to another path"
  exit 1
fi

MIRROR=$(mirror)

if ! command -v debootstrap >/dev/null 2>&1; then
  log "installing debootstrap on the host"
  apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >&2
fi

mkdir -p "$(dirname "$ROOT")"
# Built under a fresh name of our own and renamed when complete, so a broken run leaves no
# half-made root behind; only that folder is ever removed (never across a mount left in it).
TMP=$(mktemp -d "$ROOT.tmp.XXXXXX")
chmod 755 "$TMP"
trap 'rm -rf --one-file-system "$TMP"' EXIT
log "building a Debian sid root from $MIRROR into $TMP (about 2 minutes, 1.2 GB)"
include=$(IFS=,; echo "${PACKAGES[*]}")
debootstrap --variant=minbase --include="$include" sid "$TMP" "$MIRROR" >&2
echo "deb $MIRROR sid main" > "$TMP/etc/apt/sources.list"
touch "$TMP/.vardel-complete"
[ ! -d "$ROOT" ] || rmdir "$ROOT"  # empty, as checked above
mv "$TMP" "$ROOT"
trap - EXIT
log "root ready: $ROOT"
echo "$ROOT"

#!/usr/bin/env bash
# Creates (once) a Debian-unstable root holding Python 3.14 and every build and test
# dependency, and keeps it in a cache directory outside the checkout for later runs.
# Usage: tools/provision.sh            (prints the root's path on its last line)
# VARDEL_ROOT: where the root lives (default /var/cache/vardel-cpp/sid-root). A symlink is
#   followed and the root built where it points; an existing empty folder (a mount point too)
#   is built in place.
# VARDEL_MIRROR: the Debian mirror to build it from (default: the one in this machine's apt sources).
# Runs take turns in the folder that holds the root: each holds a lock on that folder (flock) from
# its first look at the root until the root is finished, and the next one then finds it built.
set -euo pipefail

# Started with Ctrl-C ignored (as a script starts `command &`), the shell could not take it back and
# every command started here would ignore it too, debootstrap's own trap included: the run could not
# be stopped. Start again with it restored.
sigign=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$$/status" 2>/dev/null || true)
if [ -n "$sigign" ] && (( 16#$sigign & 2 )); then
  exec env --default-signal=INT "$BASH" -- "$0" "$@"
fi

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

refuse() {
  log "$ROOT $1;"
  [ "$ROOT" = "$GIVEN" ] || log "(VARDEL_ROOT is $GIVEN, which leads there)"
  log "move it away, or set VARDEL_ROOT to another path"
  exit 1
}

# Waits for another package manager's locks instead of failing at once: apt-get waits for dpkg's
# lock when told to, but its update does not wait for the lock on the package lists.
host_apt() {
  local err status waited=0
  while :; do
    status=0
    { err=$(LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1 >&3) \
        || status=$?; } 3>&2
    [ -z "$err" ] || printf '%s\n' "$err" >&2
    [ "$status" -ne 0 ] || return 0
    [[ $err == *"Could not get lock"* ]] && [ "$waited" -lt 600 ] || return "$status"
    [ "$waited" -gt 0 ] || log "another package manager holds apt's lock; waiting for it (10 minutes at most)"
    sleep 1
    waited=$((waited + 1))
  done
}

# A build folder holds this mark from before debootstrap starts until the root is complete, so
# that what a stopped run left is known to be the script's own.
BUILDING=.vardel-building

# Mount points below folder $1 (not $1 itself, which may be the user's, built in place), from the
# kernel's own list: find -xdev stops at another file system, but not at a bind mount of the same one.
read_mounts() {
  local _id _parent _dev _root point _rest
  MOUNTS=()
  while read -r _id _parent _dev _root point _rest; do
    printf -v point '%b' "${point//\\/\\0}"  # the octal escapes (\040 for a space) back to characters
    [[ $point != "$1"/* ]] || MOUNTS+=("$point")
  done </proc/self/mountinfo
}

# Takes away what is in folder $1 but the mount points, the folders that lead to them and the mark,
# never descending into a mount point; FAILED is set where something could not be taken away.
clear_around() {
  local entry point
  while IFS= read -r -d '' entry; do
    [ "$entry" != "$TOP/$BUILDING" ] || continue
    for point in "${MOUNTS[@]}"; do
      [ "$entry" != "$point" ] || continue 2
      if [[ $point == "$entry"/* ]]; then
        clear_around "$entry"
        continue 2
      fi
    done
    # -xdev: nor across another file system mounted below it since the list was read.
    find "$entry" -xdev -delete || FAILED=1
  done < <(find "$1" -mindepth 1 -maxdepth 1 -print0)
}

# Takes away what a build put in folder $1, never across a mount point in it; the mark goes last,
# and stays where anything is left, so that the next run still takes away the rest.
clear_build() {
  local TOP=$1 FAILED=0 MOUNTS
  read_mounts "$1" || return 1
  clear_around "$1"
  [ "$FAILED" -eq 0 ] && [ ${#MOUNTS[@]} -eq 0 ] && rm -f -- "$1/$BUILDING"
}

stuck() {
  log "could not take away what a stopped run left in $1 (is something mounted in it?);"
  log "unmount it, then run again"
  exit 1
}

GIVEN=${VARDEL_ROOT:-/var/cache/vardel-cpp/sid-root}
# A newline would be lost where the path is printed and read back ($(...) strips it), and the
# root built under another name.
newline=$'\n'
if [[ $GIVEN == *$newline* ]]; then
  log "VARDEL_ROOT $(printf %q "$GIVEN") holds a newline; set it to a path without one"
  exit 1
fi
# Symlinks are followed so that the root is built where they point and they stay links; a
# trailing slash would otherwise put the build folder inside the root. The dot keeps a newline
# that ends the resolved name, to be refused.
ROOT=$(realpath -m -- "$GIVEN" && echo .)
ROOT=${ROOT%"$newline."}
if [[ $ROOT == *$newline* ]]; then
  log "VARDEL_ROOT $GIVEN leads to $(printf %q "$ROOT"), which holds a newline; set it to a path without one"
  exit 1
fi

# The lock is the folder that holds the root: it is there before the root is and stays while the
# root is renamed into it. Commands started here inherit it, so a debootstrap that outlives its
# run still holds it; the kernel lets it go when the last of them ends, however they end.
PARENT=$(dirname -- "$ROOT")
mkdir -p -- "$PARENT"
exec 9<"$PARENT"
# Most holds are brief (a finished root's packages being checked): waited for without a word.
# A longer one is told, as building where no finished root is there yet.
if ! flock -w 2 9; then
  if [ -f "$ROOT/.vardel-complete" ]; then
    log "another run is checking $ROOT or adding packages to it; waiting for it to finish"
  else
    log "another run is provisioning in $PARENT; waiting for it"
  fi
  flock 9
fi

# Build folders of runs that were stopped (killed, or the machine went down): only those that hold
# the mark and are owned as mktemp made them (which no one else can swap in a sticky folder such
# as /tmp), never across a mount left in them.
for old in "$ROOT".tmp.??????; do
  [ -d "$old" ] && [ ! -L "$old" ] && [ -O "$old" ] && [ -f "$old/$BUILDING" ] || continue
  log "taking away $old, left by a run that was stopped"
  { clear_build "$old" && rmdir -- "$old"; } || stuck "$old"
done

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
      # debootstrap takes the mirror without looking at its Release file'"'"'s Valid-Until: so does
      # the update, or a root made from a mirror whose Release file has expired cannot be mended.
      chroot "$root" env DEBIAN_FRONTEND=noninteractive \
        apt-get update -q -o Acquire::Check-Valid-Until=false
      chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
    ' add-packages "$ROOT" "${missing[@]}" >&2
  fi
  echo "$ROOT"
  exit 0
fi

# A folder built in place by a run that was stopped: emptied again, and built anew in place.
if [ -d "$ROOT" ] && [ -f "$ROOT/$BUILDING" ]; then
  log "$ROOT holds what a stopped run left; emptying it"
  clear_build "$ROOT" || stuck "$ROOT"
fi

# Anything there but an empty folder is the user's: never build over it.
if [ -L "$ROOT" ]; then
  refuse "is a symlink that leads to no folder (a loop)"
elif [ -e "$ROOT" ] && [ ! -d "$ROOT" ]; then
  refuse "exists and is not a folder"
elif [ -d "$ROOT" ] && [ -n "$(ls -A -- "$ROOT")" ]; then
  refuse "exists and is not a root made by this script (no .vardel-complete in it)"
fi

MIRROR=$(mirror)

if ! command -v debootstrap >/dev/null 2>&1; then
  log "installing debootstrap on the host"
  host_apt update -q
  host_apt install -y -q debootstrap
fi

if [ -d "$ROOT" ]; then
  # The user's empty folder (maybe a mount point) is built in place, keeping its mode and
  # owner; a failed build empties it again.
  BUILD=$ROOT
  trap 'clear_build "$BUILD" || stuck "$BUILD"' EXIT
else
  # Built under a fresh name of our own and renamed when complete, so a broken run leaves no
  # half-made root behind; only that folder is ever removed.
  BUILD=$(mktemp -d -- "$ROOT.tmp.XXXXXX")
  trap '{ clear_build "$BUILD" && rmdir -- "$BUILD"; } || stuck "$BUILD"' EXIT
  chmod 755 "$BUILD"
fi
touch -- "$BUILD/$BUILDING"
log "building a Debian sid root from $MIRROR into $BUILD (1 to 2 minutes, about 1.4 GiB)"
include=$(IFS=,; echo "${PACKAGES[*]}")
# In a mount namespace of its own: the /proc and the rest that it mounts in the root go with it
# however it ends, and a stopped run leaves nothing mounted.
unshare --mount --propagation private \
  debootstrap --variant=minbase --include="$include" sid "$BUILD" "$MIRROR" >&2
echo "deb $MIRROR sid main" > "$BUILD/etc/apt/sources.list"
# Complete before unmarked: a run stopped in between leaves a root the next run uses, not one
# it refuses.
touch "$BUILD/.vardel-complete"
rm -f -- "$BUILD/$BUILDING"
if [ "$BUILD" != "$ROOT" ]; then
  # -n: whatever came to be at ROOT meanwhile (another run's root) is left as it is.
  mv -n -T -- "$BUILD" "$ROOT" || true
  if [ -e "$BUILD" ]; then
    [ -f "$ROOT/.vardel-complete" ] || refuse "appeared while the root was being built"
    log "another run built $ROOT meanwhile; using that one"
    echo "$ROOT"
    exit 0
  fi
fi
trap - EXIT
log "root ready: $ROOT"
echo "$ROOT"

#!/usr/bin/env bash
# Runs a command inside the provisioned Debian-unstable root, with this checkout
# bind-mounted at its own path. The mounts live in a private namespace and vanish
# with the command; nothing stays mounted on the host.
# VARDEL_BIND may name further host directories (colon-separated) to bind at their own path.
# Usage: tools/in-root.sh COMMAND [ARGS...]
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
ROOT=$("$HERE/tools/provision.sh")

exec unshare --mount --fork /bin/bash -c '
  set -e
  ROOT=$1; HERE=$2; shift 2
  mount --make-rprivate /
  # The root on a mount of its own, so that / is a mount point inside it: unshare and mount
  # --make-rprivate work there as on a host (the provisioning tests run them).
  mount --rbind "$ROOT" "$ROOT"
  mkdir -p "$ROOT$HERE"
  mount --bind "$HERE" "$ROOT$HERE"
  IFS=: read -r -a extra <<< "${VARDEL_BIND:-}"
  for d in "${extra[@]}"; do
    [ -n "$d" ] || continue
    # Joined to the root path: a relative one would land beside the root, on the host.
    case $d in
      /*) ;;
      *) echo "VARDEL_BIND: $d is not an absolute path" >&2; exit 1 ;;
    esac
    mkdir -p "$ROOT$d"
    mount --bind "$d" "$ROOT$d"
  done
  mount -t proc proc "$ROOT/proc"
  mount --rbind /dev "$ROOT/dev"
  exec chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CI="${CI:-}" VARDEL_JOBS="${VARDEL_JOBS:-}" \
    /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$HERE" "$@"
' vardel-root "$ROOT" "$HERE" "$@"

# Sourced by the scripts that build. Runs take turns on a build folder: lock_build FOLDER holds a
# lock (flock) on the folder itself on descriptor 8, made first so that there is something to
# lock. The checkout is bind-mounted into the root, so the folder, and its lock, are the same
# inside the root and on the host. A script that uses what is built takes the lock before
# tools/build.sh, which finds it on the descriptor it inherits and goes on.
lock_build() {
  mkdir -p -- "$1"
  [ /dev/fd/8 -ef "$1" ] || exec 8<"$1"
  if ! flock -n 8; then
    echo "another run is using $1; waiting for it" >&2
    flock 8
  fi
}

# Copies the modules built in FOLDER into a folder of this run's own (MODULES, removed when the
# run ends) and lets the lock go: another run may then build without replacing a module in use.
copy_modules_and_unlock() {
  MODULES=$(mktemp -d -- "$(realpath -- "$1")/pytest-modules.XXXXXX")
  trap 'rm -rf -- "$MODULES"' EXIT
  cp -- "$1"/*.so "$MODULES"/
  exec 8<&-
}

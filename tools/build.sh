#!/usr/bin/env bash
# Configures and builds the module, the unit tests and the test hooks into build/root.
# Runs inside the root (tools/in-root.sh tools/build.sh), or on a host that already has
# Python 3.14 and the -dev packages.
# Holds the lock on the build folder (tools/lock-build.sh) from configure to the end of the
# build, so that a run started meanwhile waits and then finds the build done.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lock-build.sh
BUILD=${VARDEL_BUILD_DIR:-build/root}
JOBS=${VARDEL_JOBS:-$(nproc)}
lock_build "$BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

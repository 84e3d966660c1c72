#!/usr/bin/env bash
# Configures and builds the module, the unit tests and the test hooks into build/root.
# Runs inside the root (tools/in-root.sh tools/build.sh), or on a host that already has
# Python 3.14 and the -dev packages.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${VARDEL_BUILD_DIR:-build/root}
JOBS=${VARDEL_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

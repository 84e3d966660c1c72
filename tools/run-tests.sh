#!/usr/bin/env bash
# Builds, then runs the C++ unit tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lock-build.sh
BUILD=$(realpath -m -- "${VARDEL_BUILD_DIR:-build/root}")
# The lock on the build folder is held until ctest is done and the modules are copied: pytest
# loads the copies, so another run may build meanwhile without replacing a module under it.
lock_build "$BUILD"
VARDEL_BUILD_DIR=$BUILD tools/build.sh
ctest --test-dir "$BUILD" --output-on-failure -j "${VARDEL_JOBS:-$(nproc)}"
copy_modules_and_unlock "$BUILD"
PYTHONPATH=$MODULES python3 -m pytest tests/python -q -p no:cacheprovider "$@"

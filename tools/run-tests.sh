#!/usr/bin/env bash
# Builds, then runs the C++ unit tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${VARDEL_BUILD_DIR:-build/root}
tools/build.sh
ctest --test-dir "$BUILD" --output-on-failure -j "${VARDEL_JOBS:-$(nproc)}"
PYTHONPATH="$PWD/$BUILD" python3 -m pytest tests/python -q -p no:cacheprovider "$@"

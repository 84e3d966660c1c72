#!/usr/bin/env bash
# The example inside the root (tools/example.sh is the entry from the host): builds the module
# and extracts the example network into OUT_DIR.
# Usage: tools/run-example.sh OUT_DIR [--threads N]
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lock-build.sh
BUILD=$(realpath -m -- "${VARDEL_BUILD_DIR:-build/root}")
# The lock on the build folder is held while the module is in use too, so that no other run
# replaces it meanwhile; the example takes seconds.
lock_build "$BUILD"
# Quiet when it works; ninja prints the failed steps and the compiler's errors on standard
# output, so a failed build shows all it printed.
if ! log=$(VARDEL_BUILD_DIR=$BUILD tools/build.sh 2>&1); then
  printf '%s\n' "$log" >&2
  echo "example: the build failed" >&2
  exit 1
fi
PYTHONPATH=$BUILD exec python3 examples/extract.py "$@"

#!/usr/bin/env bash
# The whole test suite: provisions the root if needed, builds, runs ctest then pytest.
set -euo pipefail
exec "$(dirname "$0")/in-root.sh" tools/run-tests.sh "$@"

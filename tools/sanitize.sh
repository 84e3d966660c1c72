#!/usr/bin/env bash
# The test suite under the sanitizers: provisions the root if needed, builds into build/asan
# (AddressSanitizer + UndefinedBehaviorSanitizer, the default) or build/tsan (ThreadSanitizer),
# then runs ctest and pytest under them.
# Usage: tools/sanitize.sh [address|thread] [PYTEST_ARGS...]
set -euo pipefail
exec "$(dirname "$0")/in-root.sh" tools/run-sanitized.sh "$@"

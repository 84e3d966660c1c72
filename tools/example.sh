#!/usr/bin/env bash
# Example extraction end to end: provisions the root if needed, builds the module and
# extracts a network from a synthetic sphere pack into OUT_DIR (default ./example_network).
# Usage: tools/example.sh [OUT_DIR] [--threads N]
set -euo pipefail
OUT=${1:-example_network}
[ $# -gt 0 ] && shift
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
cd "$(dirname "$0")/.."
VARDEL_BIND="$OUT" exec tools/in-root.sh bash -c \
  'tools/build.sh >/dev/null && PYTHONPATH="$PWD/build/root" python3 examples/extract.py "$@"' example "$OUT" "$@"

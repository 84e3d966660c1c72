#!/usr/bin/env bash
# Example extraction end to end: provisions the root if needed, builds the module and
# extracts a network from a synthetic sphere pack into OUT_DIR (default ./example_network).
# Usage: tools/example.sh [OUT_DIR] [--threads N]
set -euo pipefail
OUT=example_network
if [ $# -gt 0 ] && [[ $1 != -* ]]; then  # a leading option means no OUT_DIR was given
  [ -z "$1" ] || OUT=$1
  shift
fi
OUT=$(realpath -m -- "$OUT")
# VARDEL_BIND is a list split at colons.
case $OUT in
  *:*) echo "example: $OUT holds a colon; choose another OUT_DIR" >&2; exit 1 ;;
esac
mkdir -p -- "$OUT"
# Relative to the caller's folder, as for tools/test.sh, not to the checkout entered below.
if [ -n "${VARDEL_ROOT:-}" ] && [[ $VARDEL_ROOT != /* ]]; then
  export VARDEL_ROOT="$PWD/$VARDEL_ROOT"
fi
cd "$(dirname "$0")/.."
VARDEL_BIND="$OUT" exec tools/in-root.sh tools/run-example.sh "$OUT" "$@"

#!/usr/bin/env bash
# Builds with the sanitizers and runs ctest and pytest under them; runs inside the root
# (tools/sanitize.sh is the entry from the host).
# Usage: tools/run-sanitized.sh [address|thread] [PYTEST_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
KIND=address
case "${1:-}" in
  address|thread) KIND=$1; shift ;;
esac
case "$KIND" in
  address)
    BUILD=build/asan; RUNTIME=libasan.so; VAR=ASAN_OPTIONS
    # Float-to-int conversions out of range are undefined too; the library's own checks catch
    # indexing past a container's end that stays inside its allocation. The instrumentation
    # makes GCC guess at uninitialised members inside the standard headers.
    CONFIGURE=(-DVARDEL_SANITIZE=address,undefined,float-cast-overflow
               "-DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS -D_GLIBCXX_SANITIZE_VECTOR -Wno-maybe-uninitialized")
    # CPython keeps its own allocations alive at exit, so leaks are looked for in ctest only.
    CTEST_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1
    PYTEST_OPTIONS=detect_leaks=0:check_initialization_order=1 ;;
  thread)
    BUILD=build/tsan; RUNTIME=libtsan.so; VAR=TSAN_OPTIONS
    CONFIGURE=(-DVARDEL_SANITIZE=thread "-DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized")
    CTEST_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    PYTEST_OPTIONS=$CTEST_OPTIONS ;;
esac
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# As in tools/run-tests.sh: the lock on the build folder is held until ctest is done and the
# modules are copied, and pytest loads the copies.
. tools/lock-build.sh
lock_build "$BUILD"
VARDEL_BUILD_DIR=$BUILD tools/build.sh "${CONFIGURE[@]}"
env "$VAR=$CTEST_OPTIONS" ctest --test-dir "$BUILD" --output-on-failure -j "${VARDEL_JOBS:-$(nproc)}"

# python3 is not instrumented: the runtime must come first, and libstdc++ must be loaded
# before the runtime looks up the real __cxa_throw. Read while the build folder is still ours.
CXX=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
PRELOAD="$("$CXX" -print-file-name="$RUNTIME") $("$CXX" -print-file-name=libstdc++.so)"
copy_modules_and_unlock "$BUILD"
# A report ends the process, and pytest's capture of file descriptor 2 would lose it: capture
# at the Python level only, so reports reach standard error, and keep the progress text of the
# calls (standard output) in a log. It is written beside the copies and moved into place when
# done, so that runs side by side do not write into one log.
RUNLOG=$MODULES/pytest.log
LOG=$BUILD/pytest.log
status=0
env "$VAR=$PYTEST_OPTIONS" LD_PRELOAD="$PRELOAD" PYTHONPATH="$MODULES" \
  python3 -m pytest tests/python -v --capture=sys -p no:cacheprovider "$@" >"$RUNLOG" || status=$?
if [ "$status" -eq 0 ]; then
  tail -n 1 "$RUNLOG"
else
  if grep -qE '^=+ (FAILURES|ERRORS) =+$' "$RUNLOG"; then
    sed -nE '/^=+ (FAILURES|ERRORS) =+$/,$p' "$RUNLOG"
  else
    tail -n 30 "$RUNLOG"
  fi
  echo "pytest under the $KIND sanitizer failed (status $status); its output: $LOG" >&2
fi
mv -f -- "$RUNLOG" "$LOG"
exit "$status"

"""The README's commands and the scripts under them started side by side in one checkout, with
stand-ins for cmake, ctest and python3 that take their time: a copy of tools/ in a checkout of
its own, whose in-root.sh runs the command where it is."""
import os
import shutil
import signal
import subprocess
import time

import pytest

TOOLS = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

IN_ROOT = """#!/bin/bash
cd "$(dirname "$0")/.." && exec "$@"
"""

# cmake -S . -B DIR ... configures, cmake --build DIR ... builds. Two at work in one folder is
# what breaks a real build: the second fails. The build rewrites its outputs in place, slowly.
CMAKE = r"""#!/bin/bash
set -eu
if [ "$1" = --build ]; then
  step=build dir=$2
else
  step=configure
  while [ "$1" != -B ]; do shift; done
  dir=$2
fi
mkdir -p "$dir"
if ! mkdir "$dir/busy" 2>/dev/null; then
  echo "FAILED: another cmake at work in $dir"
  exit 1
fi
sleep 0.2
if [ $step = configure ]; then
  echo "CMAKE_CXX_COMPILER:FILEPATH=/bin/true" >"$dir/CMakeCache.txt"
elif [ -n "${STANDIN_FAIL:-}" ]; then
  echo "FAILED: module/kestrove.cpp.o"
  echo "module/kestrove.cpp:1:1: error: stand-in compiler error"
  echo "ninja: build stopped: subcommand failed." >&2
  rmdir "$dir/busy"
  exit 1
else
  for f in vardel_cpp.standin.so vardel_tests; do
    { echo "built by $$ at $(date +%s.%N)"; sleep 0.2; echo complete; } >"$dir/$f"
  done
fi
rmdir "$dir/busy"
"""

# ctest --test-dir DIR uses DIR/vardel_tests; python3 the modules in the PYTHONPATH folders, for
# STANDIN_USE seconds. Each fails where they are missing, half written, or changed before it is done with them.
USER = r"""#!/bin/bash
set -u
use=${STANDIN_USE:-0.3}
if [ "$(basename "$0")" = ctest ]; then
  files=("$2/vardel_tests") use=0.3
else
  files=()
  IFS=: read -r -a dirs <<<"$PYTHONPATH"
  for d in "${dirs[@]}"; do
    for f in "$d"/*.so; do [ -f "$f" ] && files+=("$f"); done
  done
  [ ${#files[@]} -gt 0 ] || { echo "no module in $PYTHONPATH"; exit 1; }
  [ -z "${STANDIN_STARTED:-}" ] || touch "$STANDIN_STARTED"
fi
for f in "${files[@]}"; do
  [ "$(tail -n 1 "$f" 2>/dev/null)" = complete ] || { echo "$f is not whole"; exit 1; }
done
before=$(cat "${files[@]}")
sleep "$use"
[ "$(cat "${files[@]}")" = "$before" ] || { echo "${files[*]} replaced while in use"; exit 1; }
echo "1 passed"
"""


class Checkout:
    def __init__(self, path):
        self.path = path
        shutil.copytree(TOOLS, path / "tools")
        (path / "tools" / "in-root.sh").write_text(IN_ROOT)
        self.bin = path / "bin"
        self.bin.mkdir()
        for name, text in (("cmake", CMAKE), ("ctest", USER), ("python3", USER)):
            (self.bin / name).write_text(text)
            (self.bin / name).chmod(0o755)

    def start(self, *command, **env):
        full = {k: v for k, v in os.environ.items() if k != "VARDEL_BUILD_DIR"}
        full.update(PATH=f"{self.bin}:{os.environ['PATH']}", **env)
        return subprocess.Popen(command, cwd=self.path, env=full, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)


def finish(process):
    try:
        out, _ = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        raise
    return process.returncode, out


@pytest.fixture
def checkout(tmp_path):
    return Checkout(tmp_path / "checkout")


@pytest.mark.parametrize("first, second", [
    (["tools/build.sh"], ["tools/build.sh"]),
    (["tools/build.sh"], ["tools/run-tests.sh"]),
    (["tools/test.sh"], ["tools/test.sh"]),
    (["tools/example.sh", "out"], ["tools/test.sh"]),
    (["tools/example.sh", "out"], ["tools/example.sh", "out"]),
    (["tools/sanitize.sh"], ["tools/sanitize.sh"]),
], ids=lambda c: " ".join(c))
def test_runs_started_together_each_succeed(checkout, first, second):
    runs = [checkout.start(*first), checkout.start(*second)]
    for run in runs:
        status, out = finish(run)
        assert status == 0, out


# A run that uses what is built, and a build started while it does: the run's module stays
# whole and the same until it is done.
@pytest.mark.parametrize("user, build", [
    (["tools/test.sh"], "build/root"),
    (["tools/sanitize.sh"], "build/asan"),
    (["tools/example.sh", "out"], "build/root"),
], ids=lambda c: " ".join(c) if isinstance(c, list) else c)
def test_a_build_meanwhile_replaces_no_module_in_use(checkout, tmp_path, user, build):
    started = tmp_path / "started"
    run = checkout.start(*user, STANDIN_STARTED=str(started), STANDIN_USE="2")
    deadline = time.monotonic() + 30
    while not started.exists() and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert started.exists(), finish(run)
    status, out = finish(checkout.start("tools/build.sh", VARDEL_BUILD_DIR=build))
    assert status == 0, out
    status, out = finish(run)
    assert status == 0, out


def test_example_shows_what_a_failed_build_printed(checkout):
    status, out = finish(checkout.start("tools/example.sh", "out", STANDIN_FAIL="1"))
    assert status != 0
    assert "FAILED: module/kestrove.cpp.o" in out
    assert "error: stand-in compiler error" in out

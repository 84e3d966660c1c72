"""tools/provision.sh with stand-in commands that download nothing: paths and package names
reach the commands as data, never as shell code."""
import json
import os
import re
import subprocess
import sys

import pytest

CHECKOUT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROVISION = os.path.join(CHECKOUT, "tools", "provision.sh")
IN_ROOT = os.path.join(CHECKOUT, "tools", "in-root.sh")
MIRROR = "file:///nonexistent/debian"
MARKER = ".vardel-complete"

# One stand-in for debootstrap and chroot (told apart by the name it is run by). Each call is
# logged; the STANDIN_* variables steer how it behaves.
STANDIN = r'''#!{python} -IS
import json, os, sys
name, args = os.path.basename(sys.argv[0]), sys.argv[1:]
with open(os.environ["STANDIN_LOG"], "a") as log:
    log.write(json.dumps([name] + args) + "\n")
if name == "chroot":
    if args[1] == "dpkg-query" and args[-1] not in os.environ.get("STANDIN_MISSING", "").split():
        print("install ok installed", end="")
    if args[1] != "dpkg-query":  # what is mounted in the root when a command runs there
        with open("/proc/self/mounts") as f, open(os.environ["STANDIN_LOG"], "a") as log:
            log.write(json.dumps(["mounts"] + [line.split()[1] for line in f]) + "\n")
    sys.exit(0)
target = [a for a in args if not a.startswith("-")][1]
os.makedirs(os.path.join(target, "etc", "apt"))
os.makedirs(os.path.join(target, "proc"))
with open(os.path.join(target, "hello"), "w") as f:
    f.write("built\n")
other = os.environ.get("STANDIN_MEANWHILE")
if other:  # another run's folder shows up at the root's path
    os.makedirs(other)
    for entry in os.environ["STANDIN_MEANWHILE_HOLDS"].split():
        open(os.path.join(other, entry), "w").close()
if os.environ.get("STANDIN_MOUNT"):  # as a real one leaves /proc mounted when it dies
    import subprocess
    subprocess.run(["mount", "-t", "tmpfs", "standin", os.path.join(target, "proc")], check=True)
    open(os.path.join(target, "proc", "keep"), "w").close()
if os.environ.get("STANDIN_FAIL"):
    sys.exit(3)
'''


def unescape(point):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), point)


def mounts_below(path, points=None):
    if points is None:
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f]
    return [p for p in map(unescape, points) if p.startswith(str(path) + os.sep)]


class Provision:
    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        self.log = tmp_path / "calls.log"
        text = STANDIN.replace("{python}", sys.executable)
        for name in ("debootstrap", "chroot"):
            (self.bin / name).write_text(text)
            (self.bin / name).chmod(0o755)

    def run(self, root, *command, script=PROVISION, **env):
        self.log.unlink(missing_ok=True)
        full = dict(os.environ, PATH=f"{self.bin}:{os.environ['PATH']}", VARDEL_ROOT=str(root),
                    VARDEL_MIRROR=MIRROR, STANDIN_LOG=str(self.log), **env)
        return subprocess.run([script, *command], env=full, capture_output=True, text=True, timeout=60)

    def calls(self, name):
        if not self.log.exists():
            return []
        return [c[1:] for c in map(json.loads, self.log.read_text().splitlines()) if c[0] == name]

    def mount_tmpfs(self, path):
        path.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "provision-test", str(path)], check=True)


@pytest.fixture
def prov(tmp_path):
    p = Provision(tmp_path)
    yield p
    for point in reversed(mounts_below(tmp_path)):
        subprocess.run(["umount", point], check=True)


def crafted(tmp_path):
    """A folder name that runs `touch tmp_path/pwned` where pasted into single-quoted code."""
    return f"x'; touch {tmp_path}/pwned; '"


def complete_root(path):
    for d in ("proc", "etc", "dev"):
        (path / d).mkdir(parents=True)
    (path / MARKER).touch()
    return path


def name_with_apostrophe(tmp_path):
    return "o'brien"


def name_with_quotes_and_expansions(tmp_path):
    return f'"$(touch {tmp_path}/pwned)" `touch {tmp_path}/pwned` $HOME'


# Adding packages to a finished root runs chroot (stand-in) and apt-get inside it; the real
# unshare and mount run, in a namespace of their own.
@pytest.mark.parametrize("name", [name_with_apostrophe, crafted, name_with_quotes_and_expansions],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("missing", [["cmake", "valgrind"], []], ids=["some_missing", "none_missing"])
def test_existing_root_gets_missing_packages_with_paths_as_data(prov, name, missing):
    root = complete_root(prov.tmp_path / name(prov.tmp_path) / "root")
    r = prov.run(root, STANDIN_MISSING=" ".join(missing))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == str(root)
    assert not (prov.tmp_path / "pwned").exists()
    calls = prov.calls("chroot")
    queries = [c for c in calls if c[1] == "dpkg-query"]
    assert queries and all(c[0] == str(root) for c in queries)
    apt = [c for c in calls if c[1] != "dpkg-query"]
    if missing:
        update, install = apt
        assert update[0] == install[0] == str(root)
        assert "update" in update
        assert install[install.index("--no-install-recommends") + 1:] == missing
    else:
        assert apt == []
    assert prov.calls("debootstrap") == []
    assert mounts_below(prov.tmp_path) == []

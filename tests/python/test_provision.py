"""tools/provision.sh, tools/in-root.sh and tools/example.sh with stand-in commands that download nothing: where
the root is built, what is refused before any download, what a failed or killed build leaves
behind, runs that overlap, and that paths, package names and commands reach the commands as data,
never as shell code."""
import contextlib
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

CHECKOUT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROVISION = os.path.join(CHECKOUT, "tools", "provision.sh")
IN_ROOT = os.path.join(CHECKOUT, "tools", "in-root.sh")
EXAMPLE = os.path.join(CHECKOUT, "tools", "example.sh")
TEST = os.path.join(CHECKOUT, "tools", "test.sh")
MIRROR = "file:///nonexistent/debian"
MARKER = ".vardel-complete"

# One stand-in for debootstrap, chroot and apt-get (told apart by the name it is run by). Each
# call is logged; the STANDIN_* variables steer how it behaves.
STANDIN = r'''#!{python} -IS
import json, os, shutil, sys, time
name, args = os.path.basename(sys.argv[0]), sys.argv[1:]
with open(os.environ["STANDIN_LOG"], "a") as log:
    log.write(json.dumps([name] + args) + "\n")
if name == "apt-get":
    if "update" in args:  # the first STANDIN_APT_FAILURES updates fail with STANDIN_APT_ERROR
        with open(os.environ["STANDIN_LOG"]) as log:
            updates = [c for c in map(json.loads, log) if c[0] == name and "update" in c]
        if len(updates) <= int(os.environ.get("STANDIN_APT_FAILURES", "0")):
            print(os.environ["STANDIN_APT_ERROR"], file=sys.stderr)
            sys.exit(100)
    if "install" in args:  # debootstrap joins the stand-ins
        shutil.copy(sys.argv[0], os.path.join(os.path.dirname(sys.argv[0]), "debootstrap"))
    sys.exit(0)
if name == "chroot":
    if args[1] == "dpkg-query" and args[-1] not in os.environ.get("STANDIN_MISSING", "").split():
        print("install ok installed", end="")
    if args[1] != "dpkg-query":  # what is mounted in the root when a command runs there
        with open("/proc/self/mounts") as f, open(os.environ["STANDIN_LOG"], "a") as log:
            log.write(json.dumps(["mounts"] + [line.split()[1] for line in f]) + "\n")
    # As apt-get does where the mirror's Release file has expired, unless told to take it.
    if os.environ.get("STANDIN_EXPIRED") and "update" in args \
            and "Acquire::Check-Valid-Until=false" not in args:
        print("E: Release file for " + os.environ["VARDEL_MIRROR"] + "/dists/sid/InRelease is"
              " expired (invalid since 38d 2h 5min 1s).", file=sys.stderr)
        sys.exit(100)
    sys.exit(0)
import signal
if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:  # debootstrap's trap, which an ignored
    def interrupted(*_):                                   # signal leaves without effect
        print("E: Interrupt caught ... exiting", file=sys.stderr)
        sys.exit(130)
    signal.signal(signal.SIGINT, interrupted)
target = [a for a in args if not a.startswith("-")][1]
# As the real one, it keeps its work in TARGET/debootstrap: two runs into one folder collide.
work = os.path.join(target, "debootstrap")
os.mkdir(work)
open(os.path.join(work, "debpaths"), "w").close()
os.makedirs(os.path.join(target, "etc", "apt"))
os.makedirs(os.path.join(target, "proc"))
with open(os.path.join(target, "hello"), "w") as f:
    f.write("built\n")
other = os.environ.get("STANDIN_MEANWHILE")
if other:  # another run's folder shows up at the root's path
    os.makedirs(other)
    for entry in os.environ["STANDIN_MEANWHILE_HOLDS"].split():
        open(os.path.join(other, entry), "w").close()
if os.environ.get("STANDIN_MOUNT"):  # /proc, as a real one mounts it and leaves it when it dies
    import subprocess
    subprocess.run(["mount", "-t", "tmpfs", "standin", os.path.join(target, "proc")], check=True)
    open(os.path.join(target, "proc", "keep"), "w").close()
if os.environ.get("STANDIN_STARTED"):  # tells the test that its work is under way
    open(os.environ["STANDIN_STARTED"], "w").close()
go, deadline = os.environ.get("STANDIN_GO"), time.monotonic() + 60
while go and not os.path.exists(go) and time.monotonic() < deadline:  # the test's turn meanwhile
    time.sleep(0.01)
time.sleep(float(os.environ.get("STANDIN_SLEEP", "0")))
if os.environ.get("STANDIN_FAIL"):
    sys.exit(3)
shutil.rmtree(work)
'''


def unescape(point):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m[1], 8)), point)


def mounts_below(path, points=None):
    if points is None:
        with open("/proc/self/mountinfo") as f:
            points = [line.split()[4] for line in f]
    return [p for p in map(unescape, points) if p.startswith(str(path) + os.sep)]


class Provision:
    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        self.log = tmp_path / "calls.log"
        text = STANDIN.replace("{python}", sys.executable)
        for name in ("debootstrap", "chroot", "apt-get"):
            (self.bin / name).write_text(text)
            (self.bin / name).chmod(0o755)

    def start(self, root, *command, script=PROVISION, cwd=None, sigint_ignored=False,
              stderr=subprocess.PIPE, **env):
        """A run in a session of its own, so that it can be killed with all it started;
        sigint_ignored starts it as a script's `command &` does, ignoring Ctrl-C; stderr may be a
        file, to be read while the run goes on."""
        # Without a sanitizer runtime that a sanitizer run preloads: the script's own commands are
        # not under test, and ThreadSanitizer holds back the alarm with which flock -w ends its wait.
        inherited = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        full = {**inherited, "PATH": f"{self.bin}:{os.environ['PATH']}", "VARDEL_ROOT": str(root),
                "VARDEL_MIRROR": MIRROR, "STANDIN_LOG": str(self.log), **env}
        ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if sigint_ignored else None
        return subprocess.Popen([script, *command], env=full, cwd=cwd, stdout=subprocess.PIPE,
                                stderr=stderr, text=True, start_new_session=True,
                                preexec_fn=ignore)

    def run(self, root, *command, **kwargs):
        self.log.unlink(missing_ok=True)
        return finish(self.start(root, *command, **kwargs))

    def calls(self, name):
        if not self.log.exists():
            return []
        return [c[1:] for c in map(json.loads, self.log.read_text().splitlines()) if c[0] == name]

    def entered(self):
        """The chroot calls that run a command in the root, the package queries left out."""
        return [c for c in self.calls("chroot") if c[1] != "dpkg-query"]

    def mount_tmpfs(self, path):
        path.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "provision-test", str(path)], check=True)


def finish(process):
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        raise
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


@pytest.fixture
def prov(tmp_path):
    p = Provision(tmp_path)
    yield p
    for point in reversed(mounts_below(tmp_path)):
        subprocess.run(["umount", point], check=True)


def snapshot(path):
    """Everything below path (not following links), with modes, to show it was left alone."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(path):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out[os.path.relpath(p, path)] = (st.st_mode, st.st_uid, os.path.islink(p) and os.readlink(p))
    return out


def run_changing_nothing(prov, given, **env):
    """A run that must leave everything below tmp_path as it was (but the log of calls)."""
    before = snapshot(prov.tmp_path)
    r = prov.run(given, **env)
    after = snapshot(prov.tmp_path)
    after.pop("calls.log", None)
    assert after == before
    return r


def leftovers(parent):
    return [n for n in os.listdir(parent) if ".tmp." in n]


def crafted(tmp_path):
    """A folder name that runs `touch tmp_path/pwned` where pasted into single-quoted code."""
    return f"x'; touch {tmp_path}/pwned; '"


# Each returns the VARDEL_ROOT to give and the folder the root must end up in.
def absent(p):
    return p.tmp_path / "root", p.tmp_path / "root"


def absent_with_its_parent(p):
    return p.tmp_path / "cache" / "root", p.tmp_path / "cache" / "root"


def absent_with_trailing_slash(p):
    return f"{p.tmp_path}/root/", p.tmp_path / "root"


def with_apostrophe(p):
    return p.tmp_path / "o'brien" / "root", p.tmp_path / "o'brien" / "root"


def with_crafted_name(p):
    return p.tmp_path / crafted(p.tmp_path) / "root", p.tmp_path / crafted(p.tmp_path) / "root"


def empty_folder(p):
    d = p.tmp_path / "root"
    d.mkdir(mode=0o711)
    d.chmod(0o711)
    os.chown(d, 1234, 4321)
    return d, d


def link_to_empty_folder(p):
    (p.tmp_path / "target").mkdir()
    (p.tmp_path / "root").symlink_to("target")
    return p.tmp_path / "root", p.tmp_path / "target"


def dangling_link(p):
    (p.tmp_path / "root").symlink_to("not/yet")
    return p.tmp_path / "root", p.tmp_path / "not" / "yet"


def empty_mount_point(p):
    p.mount_tmpfs(p.tmp_path / "root")
    return p.tmp_path / "root", p.tmp_path / "root"


def link_to_empty_mount_point(p):
    p.mount_tmpfs(p.tmp_path / "mnt")
    (p.tmp_path / "root").symlink_to(p.tmp_path / "mnt")
    return p.tmp_path / "root", p.tmp_path / "mnt"


BUILT = [absent, absent_with_its_parent, absent_with_trailing_slash, with_apostrophe,
         with_crafted_name, empty_folder, link_to_empty_folder, dangling_link, empty_mount_point,
         link_to_empty_mount_point]


@pytest.mark.parametrize("layout", BUILT, ids=lambda f: f.__name__)
def test_builds_the_root(prov, layout):
    given, real = layout(prov)
    before = os.lstat(real) if real.exists() else None
    was_link = os.path.islink(given) and os.readlink(given)
    was_mount = os.path.ismount(real)

    r = prov.run(given)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == str(real)
    assert (real / MARKER).is_file()
    assert (real / "hello").read_text() == "built\n"
    assert (real / "etc" / "apt" / "sources.list").read_text() == f"deb {MIRROR} sid main\n"
    (call,) = prov.calls("debootstrap")
    assert call[-1] == MIRROR
    assert call[-2] == str(real) or call[-2].startswith(f"{real}.tmp.")
    assert leftovers(real.parent) == []
    assert not (prov.tmp_path / "pwned").exists()
    if was_link:
        assert os.readlink(given) == was_link
    assert os.path.ismount(real) == was_mount
    if before is not None:  # the user's own folder, used in place
        after = os.lstat(real)
        assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == \
            (before.st_ino, before.st_mode, before.st_uid, before.st_gid)


# Each returns the VARDEL_ROOT to give and the path the message must name.
def folder_with_a_file(p):
    (p.tmp_path / "root").mkdir()
    (p.tmp_path / "root" / "notes.txt").write_text("mine\n")
    return p.tmp_path / "root", p.tmp_path / "root"


def plain_file(p):
    (p.tmp_path / "root").write_text("mine\n")
    return p.tmp_path / "root", p.tmp_path / "root"


def link_to_folder_with_a_file(p):
    folder_with_a_file(p)
    (p.tmp_path / "link").symlink_to("root")
    return p.tmp_path / "link", p.tmp_path / "root"


def link_to_plain_file(p):
    plain_file(p)
    (p.tmp_path / "link").symlink_to("root")
    return p.tmp_path / "link", p.tmp_path / "root"


def link_loop(p):
    (p.tmp_path / "a").symlink_to("b")
    (p.tmp_path / "b").symlink_to("a")
    return p.tmp_path / "a", p.tmp_path / "a"


def mount_point_with_a_file(p):
    p.mount_tmpfs(p.tmp_path / "root")
    (p.tmp_path / "root" / "lost+found").mkdir()
    return p.tmp_path / "root", p.tmp_path / "root"


REFUSED = [folder_with_a_file, plain_file, link_to_folder_with_a_file, link_to_plain_file,
           link_loop, mount_point_with_a_file]


@pytest.mark.parametrize("layout", REFUSED, ids=lambda f: f.__name__)
def test_refuses_what_is_not_an_empty_folder_before_any_download(prov, layout):
    given, named = layout(prov)
    r = run_changing_nothing(prov, given)
    assert r.returncode != 0
    assert str(named) in r.stderr and str(given) in r.stderr
    assert prov.calls("debootstrap") == []


# A newline would be lost where the path is printed and read back: the root would be built at
# the name without it.
def name_ending_in_a_newline(p):
    return f"{p.tmp_path}/root\n"


def link_to_a_name_ending_in_a_newline(p):
    (p.tmp_path / "link").symlink_to("root\n")
    return p.tmp_path / "link"


@pytest.mark.parametrize("layout", [name_ending_in_a_newline, link_to_a_name_ending_in_a_newline],
                         ids=lambda f: f.__name__)
def test_refuses_a_newline_in_the_root_before_any_download(prov, layout):
    r = run_changing_nothing(prov, layout(prov))
    assert r.returncode != 0
    assert "holds a newline; set it to a path without one" in r.stderr
    assert prov.calls("debootstrap") == []


# A failed build takes away what it made, and only that: a folder it was given stays, empty.
@pytest.mark.parametrize("layout", [absent, empty_folder, empty_mount_point, link_to_empty_folder],
                         ids=lambda f: f.__name__)
def test_failed_build_leaves_nothing_behind(prov, layout):
    given, real = layout(prov)
    r = run_changing_nothing(prov, given, STANDIN_FAIL="1")
    assert r.returncode != 0
    assert len(prov.calls("debootstrap")) == 1


# A folder of the user's bound into a build folder (the same file system, which find -xdev does not
# stop at), or another file system mounted there, with their contents; the place is taken as given
# by the kernel's list of mounts, where a space, a tab, a newline and a backslash are escaped.
MOUNTED = {
    "bind": ("bind", "proc"),
    "tmpfs": ("tmpfs", "proc"),
    "bind_deep_odd_name": ("bind", "etc/a b\\c\td\ne"),
}


def mount_inside(prov, folder, kind, place):
    """Mounts (kind) at folder/place what the user keeps; returns the mount point."""
    point = os.path.join(folder, place)
    os.makedirs(point, exist_ok=True)
    if kind == "bind":
        mine = prov.tmp_path / "mine"
        mine.mkdir()
        subprocess.run(["mount", "--bind", str(mine), point], check=True)
    else:
        subprocess.run(["mount", "-t", "tmpfs", "provision-test", point], check=True)
    os.mkdir(os.path.join(point, "sub"))
    for name in ("keep", "sub/keep"):
        with open(os.path.join(point, name), "w") as f:
            f.write("mine\n")
    assert mounts_below(prov.tmp_path) == [point]
    return point


def build_folder(prov):
    (call,) = prov.calls("debootstrap")
    return call[-2]


# What is mounted in the build folder while the build runs is never crossed: the failed build
# takes away all else and says what stays.
@pytest.mark.parametrize("layout", [absent, empty_folder], ids=lambda f: f.__name__)
@pytest.mark.parametrize("kind, place", MOUNTED.values(), ids=MOUNTED.keys())
def test_failed_build_never_crosses_a_mount_made_inside(prov, layout, kind, place):
    given, real = layout(prov)
    started, go = prov.tmp_path / "started", prov.tmp_path / "go"
    run = prov.start(given, STANDIN_FAIL="1", STANDIN_STARTED=str(started), STANDIN_GO=str(go))
    try:
        while not started.exists() and run.poll() is None:
            time.sleep(0.01)
        point = mount_inside(prov, build_folder(prov), kind, place)
        kept = snapshot(point)
    finally:
        go.touch()
    r = finish(run)
    assert r.returncode != 0
    assert "is something mounted in it?" in r.stderr
    assert snapshot(point) == kept
    # Beside the mount, what the build wrote is gone.
    assert not any(name == "hello" for _, _, files in os.walk(prov.tmp_path) for name in files)


# Another run's folder shows up at the root's path while this one builds: never replaced.
@pytest.mark.parametrize("holds, ok", [
    ([MARKER, "theirs"], True),   # a complete root: used as it is
    (["theirs"], False),          # something else: refused
    ([], False),                  # an empty folder: refused, not replaced
], ids=["complete_root", "folder_with_a_file", "empty_folder"])
def test_root_made_meanwhile_is_left_alone(prov, holds, ok):
    root = prov.tmp_path / "root"
    r = prov.run(root, STANDIN_MEANWHILE=str(root), STANDIN_MEANWHILE_HOLDS=" ".join(holds))
    assert (r.returncode == 0) == ok, r.stderr
    if ok:
        assert r.stdout.splitlines()[-1] == str(root)
    else:
        assert str(root) in r.stderr
    assert sorted(os.listdir(root)) == sorted(holds)
    assert leftovers(prov.tmp_path) == []


# A finished root as the stand-in builds it: neither the mark of a build under way nor
# debootstrap's work folder is left in it.
BUILT_ROOT = sorted([MARKER, "etc", "hello", "proc"])


def inode(path):
    st = os.lstat(path) if os.path.exists(path) else None
    return st and (st.st_ino, st.st_mode, st.st_uid, st.st_gid)


def await_text(paths, text, seconds=10):
    """Waits until one of the files holds text; returns the time it was seen, None if it was not."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if any(text in p.read_text() for p in paths):
            return time.monotonic()
        time.sleep(0.01)
    return None


def someone_waits_for_the_lock(folder, seconds=10):
    """Waits until a process waits for a lock (flock) on folder, from the kernel's list of locks."""
    st = os.stat(folder)
    key = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open("/proc/locks") as f:
            if any(w[1:3] == ["->", "FLOCK"] and w[6] == key for w in map(str.split, f)):
                return True
        time.sleep(0.01)
    return False


@contextlib.contextmanager
def lock_held(folder):
    """Holds the lock on folder as another run of the script does."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


PROVISIONING = "another run is provisioning"


# Two runs started together (the README's two commands on a fresh machine): the second waits for
# the first and uses its root, instead of building beside it or into the same folder. The first
# one's debootstrap goes on once the second has told its wait.
@pytest.mark.parametrize("layout", [absent, empty_folder], ids=lambda f: f.__name__)
def test_runs_started_together_build_the_root_once(prov, layout):
    given, real = layout(prov)
    before = inode(real)
    go, errs = prov.tmp_path / "go", [prov.tmp_path / "err1", prov.tmp_path / "err2"]
    with open(errs[0], "w") as err1, open(errs[1], "w") as err2:
        started = [prov.start(given, STANDIN_GO=str(go), stderr=e) for e in (err1, err2)]
        try:
            await_text(errs, PROVISIONING)
        finally:
            go.touch()
        runs = [finish(p) for p in started]
    for r, e in zip(runs, errs):
        assert r.returncode == 0, e.read_text()
        assert r.stdout.splitlines()[-1] == str(real)
    assert any(PROVISIONING in e.read_text() for e in errs)
    assert len(prov.calls("debootstrap")) == 1
    assert sorted(os.listdir(real)) == BUILT_ROOT
    assert leftovers(real.parent) == []
    if before:
        assert inode(real) == before


# Another run holds the lock on the root's folder. A brief hold is waited for without a word; a
# longer one is told, only after a quiet second at least and while the wait lasts: as checking
# or adding to the root where it is finished, as building where it is not.
@pytest.mark.parametrize("finished", [True, False], ids=["finished_root", "no_root"])
@pytest.mark.parametrize("held", ["briefly", "long"])
def test_waiting_for_another_run_is_told_as_it_is(prov, finished, held):
    root = prov.tmp_path / "root"
    if finished:
        complete_root(root)
    err = prov.tmp_path / "err"
    with open(err, "w") as e:
        with lock_held(prov.tmp_path):
            began = time.monotonic()
            run = prov.start(root, stderr=e)
            try:
                if held == "briefly":
                    assert someone_waits_for_the_lock(prov.tmp_path)
                    time.sleep(0.5)
                else:
                    told = await_text([err], "another run")
            except BaseException:
                os.killpg(run.pid, signal.SIGKILL)
                raise
        r = finish(run)
    assert r.returncode == 0, err.read_text()
    assert r.stdout.splitlines()[-1] == str(root)
    said = [line for line in err.read_text().splitlines() if "another run" in line]
    if held == "briefly":
        assert said == []
    else:
        assert told is not None and told - began >= 1
        assert said == [f"[provision] another run is checking {root} or adding packages to it;"
                        " waiting for it to finish" if finished else
                        f"[provision] {PROVISIONING} in {prov.tmp_path}; waiting for it"]
    if finished:
        assert err.read_text().splitlines() == said
        assert prov.calls("debootstrap") == []
    else:
        assert len(prov.calls("debootstrap")) == 1
        assert sorted(os.listdir(root)) == BUILT_ROOT


def kill_mid_build(prov, given, sig=signal.SIGKILL, sigint_ignored=False, **env):
    """Starts a run, then sends sig to it and all it started while debootstrap (stand-in) is at
    work; the run must end within seconds. Returns how it ended."""
    started = prov.tmp_path / "started"
    run = prov.start(given, STANDIN_STARTED=str(started), STANDIN_SLEEP="60",
                     sigint_ignored=sigint_ignored, **env)
    deadline = time.monotonic() + 30
    while not started.exists() and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    with contextlib.suppress(ProcessLookupError):
        os.killpg(run.pid, sig)
    try:
        _, err = run.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        _, err = run.communicate()
        pytest.fail(f"the run went on after {sig.name}:\n{err}")
    assert started.exists(), err
    started.unlink()
    return subprocess.CompletedProcess(run.args, run.returncode, "", err)


# The next run takes away what the killed one left, and only that: folders named like build
# folders that the script did not make stay, one without its mark, one of another owner.
LOOKALIKES = {"root.tmp.abcdef": ("notes.txt", 0), "root.tmp.ghijkl": (".vardel-building", 1234)}


@pytest.mark.parametrize("layout", [absent, empty_folder], ids=lambda f: f.__name__)
def test_run_after_a_killed_one_takes_away_what_it_left(prov, layout):
    given, real = layout(prov)
    before = inode(real)
    for name, (holds, owner) in LOOKALIKES.items():
        (prov.tmp_path / name).mkdir()
        (prov.tmp_path / name / holds).touch()
        os.chown(prov.tmp_path / name, owner, owner)
    kept = {name: (inode(prov.tmp_path / name), snapshot(prov.tmp_path / name)) for name in LOOKALIKES}
    kill_mid_build(prov, given)
    assert len(leftovers(prov.tmp_path)) > len(LOOKALIKES) or os.listdir(real)  # its work, left

    r = prov.run(given)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == str(real)
    assert sorted(os.listdir(real)) == BUILT_ROOT
    assert sorted(leftovers(prov.tmp_path)) == sorted(LOOKALIKES)
    assert {name: (inode(prov.tmp_path / name), snapshot(prov.tmp_path / name))
            for name in LOOKALIKES} == kept
    if before:
        assert inode(real) == before


def empty_folder_named_like_a_pattern(p):
    d = p.tmp_path / "r[o]o*t?\\"
    d.mkdir()
    return d, d


# What is mounted in the folder a killed run left is never crossed: the next run takes away all
# else, then stops and says so, keeping the mark, so that the run after, once it is unmounted,
# still takes the rest away.
@pytest.mark.parametrize("layout", [absent, empty_folder, empty_folder_named_like_a_pattern],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("kind, place", MOUNTED.values(), ids=MOUNTED.keys())
def test_run_after_a_killed_one_never_crosses_a_mount_in_what_it_left(prov, layout, kind, place):
    given, real = layout(prov)
    kill_mid_build(prov, given)
    point = mount_inside(prov, build_folder(prov), kind, place)
    kept = snapshot(point)

    r = prov.run(given)
    assert r.returncode != 0
    assert "is something mounted in it?" in r.stderr
    assert snapshot(point) == kept
    assert not any(name == "hello" for _, _, files in os.walk(prov.tmp_path) for name in files)
    assert prov.calls("debootstrap") == []

    subprocess.run(["umount", point], check=True)
    r = prov.run(given)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(real)) == BUILT_ROOT
    assert leftovers(prov.tmp_path) == []


# Ctrl-C (SIGINT to the process group) while debootstrap downloads stops the run within seconds,
# also where the run was started ignoring it (as a script's `command &` does), which debootstrap's
# trap cannot undo; the run takes its work away, and the next one builds.
@pytest.mark.parametrize("layout", [absent, empty_folder], ids=lambda f: f.__name__)
@pytest.mark.parametrize("sigint_ignored", [False, True], ids=["sigint", "sigint_ignored_at_start"])
def test_ctrl_c_stops_the_run(prov, layout, sigint_ignored):
    given, real = layout(prov)
    before = inode(real)
    r = kill_mid_build(prov, given, signal.SIGINT, sigint_ignored=sigint_ignored)
    assert r.returncode != 0
    assert "Interrupt caught" in r.stderr
    assert leftovers(prov.tmp_path) == []
    assert not real.exists() or os.listdir(real) == []

    r = prov.run(given)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(real)) == BUILT_ROOT
    if before:
        assert inode(real) == before


# What debootstrap mounts in the root (/proc, for one) goes with it however the run ends: nothing
# stays mounted, and nothing is in the way of the next run.
@pytest.mark.parametrize("end", ["completes", "fails", "interrupted", "killed"])
def test_what_debootstrap_mounts_goes_with_the_run(prov, end):
    root = prov.tmp_path / "root"
    if end in ("completes", "fails"):
        r = prov.run(root, STANDIN_MOUNT="1", **({"STANDIN_FAIL": "1"} if end == "fails" else {}))
        assert (r.returncode == 0) == (end == "completes"), r.stderr
    else:
        kill_mid_build(prov, root, signal.SIGINT if end == "interrupted" else signal.SIGKILL,
                       STANDIN_MOUNT="1")
    assert mounts_below(prov.tmp_path) == []

    r = prov.run(root)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(root)) == BUILT_ROOT
    assert os.listdir(root / "proc") == []
    assert leftovers(prov.tmp_path) == []


# Without debootstrap on the host, apt-get installs it, waiting while another package manager
# holds apt's lock; any other failure ends the run at once.
@pytest.mark.parametrize("error, ok", [
    ("E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)", True),
    (f"E: Failed to fetch {MIRROR}/dists/sid/InRelease", False),
], ids=["lock_held", "other_failure"])
def test_host_package_install_waits_for_apts_lock(prov, error, ok):
    (prov.bin / "debootstrap").unlink()
    root = prov.tmp_path / "root"
    # Only this folder of the stand-ins and the folders without the host's own debootstrap.
    r = prov.run(root, PATH=f"{prov.bin}:/usr/bin:/bin", STANDIN_APT_ERROR=error,
                 STANDIN_APT_FAILURES="1")
    assert (r.returncode == 0) == ok, r.stderr
    assert error in r.stderr
    apt = prov.calls("apt-get")
    if ok:
        assert "another package manager holds apt's lock" in r.stderr
        assert len([c for c in apt if "update" in c]) == 2
        (install,) = [c for c in apt if "install" in c]
        assert install[-1] == "debootstrap" and "DPkg::Lock::Timeout=600" in install
        assert len(prov.calls("debootstrap")) == 1
        assert sorted(os.listdir(root)) == BUILT_ROOT
    else:
        assert len(apt) == 1
        assert prov.calls("debootstrap") == []
        assert not root.exists()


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
    queries = [c for c in prov.calls("chroot") if c[1] == "dpkg-query"]
    assert queries and all(c[0] == str(root) for c in queries)
    apt = prov.entered()
    if missing:
        update, install = apt
        assert update[0] == install[0] == str(root)
        assert "update" in update
        assert install[install.index("--no-install-recommends") + 1:] == missing
        for mounts in prov.calls("mounts"):
            assert mounts_below(root, mounts) == [str(root / "proc")]
    else:
        assert apt == []
    assert prov.calls("debootstrap") == []
    assert mounts_below(prov.tmp_path) == []


# debootstrap does not look at the Release file's Valid-Until: a root made from a mirror whose
# Release file has since expired still gets its missing packages.
def test_missing_packages_are_added_from_a_mirror_whose_release_file_expired(prov):
    root = complete_root(prov.tmp_path / "root")
    r = prov.run(root, STANDIN_MISSING="valgrind", STANDIN_EXPIRED="1")
    assert r.returncode == 0, r.stderr
    update, install = prov.entered()
    assert "update" in update and install[-1] == "valgrind"


# The real unshare and mount run, in a namespace of their own; chroot is the stand-in.
def test_in_root_passes_root_checkout_binds_and_command_as_data(prov):
    root = complete_root(prov.tmp_path / crafted(prov.tmp_path) / "root")
    binds = [prov.tmp_path / "out dir", prov.tmp_path / "o'brien"]
    for b in binds:
        b.mkdir()
    command = ["python3", "-c", "pass", "it's $HOME", "a b"]
    r = prov.run(root, *command, script=IN_ROOT, VARDEL_BIND=":".join(map(str, binds)))
    assert r.returncode == 0, r.stderr
    (call,) = prov.entered()
    assert call[0] == str(root)
    assert call[-len(command) - 1:] == [CHECKOUT] + command
    (mounts,) = prov.calls("mounts")
    inside = {os.path.relpath(p, root) for p in mounts_below(root, mounts)}
    assert {CHECKOUT[1:], "proc", "dev"} | {str(b)[1:] for b in binds} <= inside
    assert mounts_below(prov.tmp_path) == []
    assert not (prov.tmp_path / "pwned").exists()


def test_in_root_refuses_a_relative_bind(prov):
    root = complete_root(prov.tmp_path / "root")
    r = prov.run(root, "true", script=IN_ROOT, VARDEL_BIND="out")
    assert r.returncode != 0
    assert "VARDEL_BIND: out is not an absolute path" in r.stderr
    assert prov.entered() == []
    assert sorted(os.listdir(prov.tmp_path)) == ["bin", "calls.log", "root"]


# The output folder is the example's first argument unless that is an option; it is bound into
# the root and handed on as one argument, whatever it holds.
@pytest.mark.parametrize("args, out", [
    (["--threads", "2"], "example_network"),
    (["o'brien $HOME", "--threads", "2"], "o'brien $HOME"),
], ids=["default", "given"])
def test_example_passes_its_output_folder_as_data(prov, args, out):
    root = complete_root(prov.tmp_path / "root")
    r = prov.run(root, *args, script=EXAMPLE, cwd=prov.tmp_path)
    assert r.returncode == 0, r.stderr
    out = prov.tmp_path / out
    (call,) = prov.entered()
    assert call[-3:] == [str(out), "--threads", "2"]
    (mounts,) = prov.calls("mounts")
    assert str(root) + str(out) in mounts_below(root, mounts)
    assert out.is_dir()


# A relative VARDEL_ROOT is taken from the caller's folder, wherever the scripts run from. It is
# named like a folder of the checkout, which would be refused there rather than built over.
@pytest.mark.parametrize("script", [EXAMPLE, TEST], ids=os.path.basename)
def test_relative_root_is_taken_from_the_callers_folder(prov, script):
    root = complete_root(prov.tmp_path / "tools")
    r = prov.run("tools", script=script, cwd=prov.tmp_path)
    assert r.returncode == 0, r.stderr
    (call,) = prov.entered()
    assert call[0] == str(root)


def test_example_refuses_an_output_folder_with_a_colon(prov):
    root = complete_root(prov.tmp_path / "root")
    r = prov.run(root, "a:b", script=EXAMPLE, cwd=prov.tmp_path)
    assert r.returncode != 0
    assert "a:b holds a colon" in r.stderr
    assert prov.calls("chroot") == []
    assert sorted(os.listdir(prov.tmp_path)) == ["bin", "root"]

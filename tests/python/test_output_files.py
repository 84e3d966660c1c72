"""The four network files: each name ends up holding the whole new text or what it held
before, never part of a text, whatever the name leads to and however the write fails."""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import pytest

from conftest import default_settings, sphere_pack
from test_entry import run

NAMES = ["link1", "link2", "node1", "node2"]
OLD = "old content of the user's\n"
NOBODY = 65534

def network_image():
    """Small, with every one of the four texts non-empty."""
    return sphere_pack((12, 12, 12), 3.0, 8, seed=1)


CHILD = r"""
import json, os, resource, signal, sys
cfg = json.loads(sys.argv[1])
sys.path.insert(0, cfg["here"])
from test_entry import default_settings, run
from test_output_files import network_image
os.umask(0o027)
if cfg["limit"] is not None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN if cfg["ignore"] else signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (cfg["limit"], cfg["limit"]))
# Another user, so that a sticky folder and a read-only file hold as they would for anyone.
os.setgid(cfg["uid"])
os.setuid(cfg["uid"])
run(network_image(), default_settings(write_Statoil=True, output_path=cfg["prefix"]))
"""


@pytest.fixture(scope="module")
def texts():
    return run(network_image())["pn"]


@pytest.fixture
def place():
    """A folder every user may enter, made for the test and removed after it."""
    folder = tempfile.mkdtemp(prefix="vardel-files-")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


def write_old(path, mode):
    with open(path, "w") as f:
        f.write(OLD)
    os.chmod(path, mode)


def lay_out(kind, folder):
    """Makes the four destinations of one kind in folder/out; returns the prefix and, for each
    name, the other file its name leads to or shares its data with (or None)."""
    out = os.path.join(folder, "out")
    os.mkdir(out)
    os.chmod(out, 0o1777 if kind == "sticky" else 0o777)
    others = {}
    for name in NAMES:
        path = os.path.join(out, f"net_{name}.dat")
        others[name] = None
        if kind in ("existing", "sticky"):
            write_old(path, 0o606)
        elif kind == "readonly":
            write_old(path, 0o444)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "symlink":
            target = os.path.join(folder, "targets", f"{name}.txt")
            os.makedirs(os.path.dirname(target), mode=0o777, exist_ok=True)
            os.chmod(os.path.dirname(target), 0o777)
            write_old(target, 0o606)
            os.symlink(os.path.join("..", "targets", f"{name}.txt"), path)
            others[name] = target
        elif kind == "hardlink":
            keep = os.path.join(folder, f"keep_{name}.dat")
            write_old(keep, 0o606)
            os.link(keep, path)
            others[name] = keep
    return os.path.join(out, "net"), others


def content(path):
    with open(path) as f:
        return f.read()


def expected(kind, failure):
    """(what the name holds afterwards, the stderr line for it): "new", "old", "absent" or
    "fifo"; the message's text after "Error: ", or None."""
    if kind == "fifo":
        return "fifo", "Cannot open file for writing"
    if kind == "readonly":
        return "old", "Cannot open file for writing"
    before = "absent" if kind == "new" else "old"
    if failure == "killed":
        return before, None
    if kind == "sticky":
        # The caller may write the file but neither replace nor remove it.
        what = "Cannot replace file" if failure == "none" else "Cannot write file completely"
        return "old", what + ", cannot remove the old file, left as it was"
    if failure == "none":
        return "new", None
    return "absent", "Cannot write file completely, removed"


KINDS = ["new", "existing", "symlink", "hardlink", "sticky", "fifo", "readonly"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
@pytest.mark.parametrize("failure", ["none", "size limit", "killed"])
@pytest.mark.parametrize("kind", KINDS)
def test_file_is_whole_or_as_before(kind, failure, texts, place):
    prefix, others = lay_out(kind, place)
    limit = None if failure == "none" else min(len(t) for t in texts.values()) // 2
    cfg = dict(here=os.path.dirname(os.path.abspath(__file__)), prefix=prefix, limit=limit,
               ignore=failure == "size limit", uid=NOBODY)
    child = subprocess.run([sys.executable, "-B", "-c", CHILD, json.dumps(cfg)],
                           capture_output=True, text=True, timeout=120)
    writes = kind not in ("fifo", "readonly")
    if failure == "killed" and writes:
        assert child.returncode == -signal.SIGXFSZ, child.stderr
    else:
        assert child.returncode == 0, child.stderr

    messages = []
    for name in NAMES:
        path = f"{prefix}_{name}.dat"
        held, message = expected(kind, failure)
        if failure == "killed" and name != "link1" and writes:
            message = None  # the process ended at the first file
        if message:
            messages.append(f"Error: {message}: {path}\n")
        if held == "absent":
            assert not os.path.lexists(path), name
        elif held == "fifo":
            assert stat.S_ISFIFO(os.lstat(path).st_mode)
        else:
            assert content(path) == (texts[name] if held == "new" else OLD), name
        other = others[name]
        if kind == "symlink" and held != "absent":
            assert os.readlink(path) == os.path.join("..", "targets", f"{name}.txt")  # the link stays
        if other is not None:
            # A symlink's file takes the new text; a hard link's other name keeps the old one.
            new_through_link = kind == "symlink" and held == "new"
            assert content(other) == (texts[name] if new_through_link else OLD), name
        if held == "new":
            mode = 0o640 if kind == "new" else 0o606
            assert stat.S_IMODE(os.stat(path).st_mode) == mode, name
    assert child.stderr == "".join(messages)

    # Nothing else is left, but the temporary file of a process killed while writing it, beside
    # the file the first name leads to.
    known = {f"{prefix}_{name}.dat" for name in NAMES} | {o for o in others.values() if o}
    left = {os.path.join(d, f) for d, _, files in os.walk(place) for f in files} - known
    if failure == "killed" and writes:
        first = others["link1"] if kind == "symlink" else f"{prefix}_link1.dat"
        assert len(left) <= 1
        for temporary in left:
            assert os.path.dirname(temporary) == os.path.dirname(first)
            assert os.path.basename(temporary).startswith("." + os.path.basename(first) + ".tmp-")
    else:
        assert left == set()


def test_symlink_loop_and_dangling_link(tmp_path, texts, capfd):
    prefix = str(tmp_path / "net")
    os.symlink("net_link1.dat", f"{prefix}_link1.dat")  # a link to itself
    os.symlink(str(tmp_path / "made" / "link2.txt"), f"{prefix}_link2.dat")
    (tmp_path / "made").mkdir()
    run(network_image(), default_settings(write_Statoil=True, output_path=prefix))
    assert capfd.readouterr().err == f"Error: Cannot open file for writing: {prefix}_link1.dat\n"
    # A dangling link is followed: the file it names is made, and the link now leads to the text.
    assert (tmp_path / "made" / "link2.txt").read_text() == texts["link2"]
    assert os.path.islink(f"{prefix}_link2.dat")

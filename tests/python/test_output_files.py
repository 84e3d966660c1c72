"""The four network files: each name ends up holding the whole new text or what it held
before, never part of a text, whatever the name leads to and however the write fails."""
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile

import pytest

from conftest import default_settings, sanitizer, sphere_pack
from test_entry import run

NAMES = ["link1", "link2", "node1", "node2"]
OLD = "old content of the user's\n"
NOBODY = 65534

def network_image():
    """Small, with every one of the four texts non-empty."""
    return sphere_pack((12, 12, 12), 3.0, 8, seed=1)


CHILD = r"""
import json, os, resource, signal, subprocess, sys
cfg = json.loads(sys.argv[1])
sys.path.insert(0, cfg["here"])
from test_entry import default_settings, run
from test_output_files import NAMES, OLD, network_image
img = network_image()
if cfg.get("tmpfs"):  # in a mount namespace of its own
    subprocess.run(["mount", "-t", "tmpfs", "-o", cfg["tmpfs"], "vardel", os.path.dirname(cfg["prefix"])],
                   check=True)
for name in cfg.get("old", []):
    with open(cfg["prefix"] + "_" + name + ".dat", "w") as f:
        f.write(cfg.get("old_text", OLD))
if cfg.get("rerun"):  # the same network under the names already
    run(img, default_settings(write_Statoil=True, output_path=cfg["prefix"]))
for source, target in cfg.get("bind", []):  # in a mount namespace of its own
    subprocess.run(["mount", "--bind", source, target], check=True)
if cfg.get("fill"):  # the file system's room taken, to the last block
    with open(os.path.join(os.path.dirname(cfg["prefix"]), "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 4096)
        except OSError:
            pass
os.umask(cfg.get("umask", 0o027))
if cfg.get("limit") is not None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN if cfg["ignore"] else signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (cfg["limit"], cfg["limit"]))
if cfg.get("uid") is not None:  # another user, for whom sticky folders and modes hold
    os.setgid(cfg["uid"])
    os.setuid(cfg["uid"])
taken = []
while cfg.get("no_descriptors"):
    try:
        taken.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        break
run(img, default_settings(write_Statoil=True, output_path=cfg["prefix"]))
for fd in taken:
    os.close(fd)
if cfg.get("report"):
    held = {}
    for name in NAMES:
        try:
            with open(cfg["prefix"] + "_" + name + ".dat") as f:
                held[name] = f.read()
        except FileNotFoundError:
            held[name] = None
    with open(cfg["report"], "w") as f:
        json.dump(held, f)
"""


def child(prefix, *wrapper, **cfg):
    """Runs one extraction writing the four files under prefix in a new process."""
    cfg = dict(cfg, here=os.path.dirname(os.path.abspath(__file__)), prefix=prefix)
    return subprocess.run([*wrapper, sys.executable, "-B", "-c", CHILD, json.dumps(cfg)],
                          capture_output=True, text=True, timeout=120)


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


def write_old(path, mode, owner=0):
    with open(path, "w") as f:
        f.write(OLD)
    os.chmod(path, mode)
    os.chown(path, owner, owner)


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
        if kind == "existing":
            write_old(path, 0o606, NOBODY)
        elif kind == "sticky":  # another user's
            write_old(path, 0o606)
        elif kind == "readonly":
            write_old(path, 0o444)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "symlink":
            target = os.path.join(folder, "targets", f"{name}.txt")
            os.makedirs(os.path.dirname(target), mode=0o777, exist_ok=True)
            os.chmod(os.path.dirname(target), 0o777)
            write_old(target, 0o606, NOBODY)
            os.symlink(os.path.join("..", "targets", f"{name}.txt"), path)
            others[name] = target
        elif kind == "hardlink":
            keep = os.path.join(folder, f"keep_{name}.dat")
            write_old(keep, 0o606, NOBODY)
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
    if failure == "none":
        return "new", None  # where the folder refuses the rename (sticky), written in place
    if kind == "sticky":
        # The caller may write the file but neither replace nor remove it; a size limit stops a
        # plain write as well, so the file is not written in place.
        return "old", "Cannot write file completely, cannot remove the old file, left as it was"
    # Only a name that held a file is said to be removed.
    return "absent", "Cannot write file completely" + ("" if kind == "new" else ", removed")


KINDS = ["new", "existing", "symlink", "hardlink", "sticky", "fifo", "readonly"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
@pytest.mark.parametrize("failure", ["none", "size limit", "killed"])
@pytest.mark.parametrize("kind", KINDS)
def test_file_is_whole_or_as_before(kind, failure, texts, place):
    prefix, others = lay_out(kind, place)
    limit = None if failure == "none" else min(len(t) for t in texts.values()) // 2
    proc = child(prefix, limit=limit, ignore=failure == "size limit", uid=NOBODY)
    writes = kind not in ("fifo", "readonly")
    if failure == "killed" and writes:
        assert proc.returncode == -signal.SIGXFSZ, proc.stderr
    else:
        assert proc.returncode == 0, proc.stderr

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
    assert proc.stderr == "".join(messages)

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


# POSIX ACLs as the kernel keeps them in system.posix_acl_access and _default.
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
ANY = 0xFFFFFFFF


def acl(*entries):
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, who) for tag, perm, who in entries)


# u::rw, u:nobody:rw, g::r, m::rw, o::-; shown as mode 0660, whose group bits are the mask.
SHARED = acl((USER_OBJ, 6, ANY), (USER, 6, NOBODY), (GROUP_OBJ, 4, ANY), (MASK, 6, ANY), (OTHER, 0, ANY))
SHARED_NO_GROUP = acl((USER_OBJ, 6, ANY), (USER, 6, NOBODY), (GROUP_OBJ, 0, ANY), (MASK, 6, ANY), (OTHER, 0, ANY))
# A folder whose new files nobody may read and write, whatever the umask.
DEFAULT = acl((USER_OBJ, 7, ANY), (USER, 7, NOBODY), (GROUP_OBJ, 5, ANY), (MASK, 7, ANY), (OTHER, 5, ANY))

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")


def xattrs(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


def open_as(uid, path, mode):
    """Whether user uid may open path for reading ("r") or writing ("a")."""
    code = "import sys; open(sys.argv[1], sys.argv[2])"
    return subprocess.run([sys.executable, "-c", code, path, mode], user=uid, group=uid,
                          capture_output=True).returncode == 0


@needs_root
@pytest.mark.parametrize("layout", ["new", "replaced", "default ACL"])
def test_temporary_file_admits_only_its_owner_before_the_text(layout, place):
    prefix = os.path.join(place, "net")
    if layout == "replaced":
        write_old(f"{prefix}_link1.dat", 0o600)
    if layout == "default ACL":
        os.setxattr(place, "system.posix_acl_default", DEFAULT)
    # A file-size limit of 0 ends the process at the first byte, with the empty file made.
    proc = child(prefix, umask=0o022, limit=0, ignore=False)
    assert proc.returncode == -signal.SIGXFSZ, proc.stderr
    [temporary] = [os.path.join(place, f) for f in os.listdir(place) if f.startswith(".net_link1.dat.tmp-")]
    assert os.path.getsize(temporary) == 0
    assert stat.S_IMODE(os.stat(temporary).st_mode) == 0o600
    assert not open_as(NOBODY, temporary, "r")
    os.unlink(temporary)


@needs_root
@pytest.mark.parametrize("owner, caller, attributes, kept, lost", [
    (0, None, {"system.posix_acl_access": SHARED, "user.note": b"x"}, None, ""),
    (NOBODY, NOBODY, {"system.posix_acl_access": SHARED, "user.note": b"x"}, None, ""),
    # Another user's file, writable through the ACL: the new file is the caller's, and its
    # group is given nothing.
    (0, NOBODY, {"system.posix_acl_access": SHARED, "user.note": b"x"},
     {"system.posix_acl_access": SHARED_NO_GROUP, "user.note": b"x"}, "the owner and the group"),
    # Only a privileged caller may set a security attribute.
    (NOBODY, NOBODY, {"security.vardel": b"x"}, {}, "the extended attribute security.vardel"),
])
def test_attributes_are_kept_or_named(owner, caller, attributes, kept, lost, place):
    out = os.path.join(place, "out")
    os.mkdir(out)
    os.chmod(out, 0o777)
    prefix = os.path.join(out, "net")
    path = f"{prefix}_link1.dat"
    write_old(path, 0o600, owner)
    try:
        for name, value in attributes.items():
            os.setxattr(path, name, value)
    except OSError as e:
        pytest.skip(f"this file system takes no {name}: {e}")
    before = os.stat(path)
    proc = child(prefix, uid=caller)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == (f"Warning: Cannot keep {lost} of the old file: {path}\n" if lost else "")
    assert content(path) != OLD
    kept = attributes if kept is None else kept
    assert xattrs(path) == kept
    after = os.stat(path)
    assert stat.S_IMODE(after.st_mode) == stat.S_IMODE(before.st_mode)
    assert (after.st_uid, after.st_gid) == ((before.st_uid, before.st_gid) if not lost.startswith("the owner")
                                            else (NOBODY, NOBODY))
    assert open_as(NOBODY, path, "a")


@needs_root
@pytest.mark.parametrize("default_acl", [None, DEFAULT])
def test_new_file_gets_what_a_plain_open_gives(default_acl, place):
    if default_acl:
        os.setxattr(place, "system.posix_acl_default", default_acl)
    reference = os.path.join(place, "reference")
    umask = os.umask(0o027)
    try:
        os.close(os.open(reference, os.O_WRONLY | os.O_CREAT, 0o666))
    finally:
        os.umask(umask)
    prefix = os.path.join(place, "net")
    proc = child(prefix, umask=0o027)
    assert proc.returncode == 0 and proc.stderr == ""

    def attributes(p):
        return stat.S_IMODE(os.stat(p).st_mode), xattrs(p)
    for name in NAMES:
        assert attributes(f"{prefix}_{name}.dat") == attributes(reference)


def chain(folder, links, target):
    """links symlinks in a row, the first named net_link1.dat, the last leading to target."""
    name = os.path.join(folder, "net_link1.dat")
    for i in range(links):
        following = target if i == links - 1 else os.path.join(folder, f"l{i + 1}")
        os.symlink(following, name)
        name = following
    return os.path.join(folder, "net")


@pytest.mark.parametrize("links, written", [(1, True), (40, True), (41, False)])
def test_link_chains_as_long_as_open_follows(links, written, tmp_path, texts, capfd):
    target = tmp_path / "target.dat"
    target.write_text(OLD)
    prefix = chain(str(tmp_path), links, str(target))
    run(network_image(), default_settings(write_Statoil=True, output_path=prefix))
    err = capfd.readouterr().err
    assert err == ("" if written else f"Error: Cannot open file for writing: {prefix}_link1.dat\n")
    assert target.read_text() == (texts["link1"] if written else OLD)
    assert os.path.islink(f"{prefix}_link1.dat")


def test_destination_near_the_longest_path(tmp_path, texts, capfd):
    folder = str(tmp_path)
    while len(folder) < 4076:
        folder = os.path.join(folder, "d" * min(200, 4077 - len(folder)))
        os.mkdir(folder)
    prefix = os.path.join(folder, "n")
    assert len(prefix + "_link1.dat") == 4090  # a plain open reaches it
    run(network_image(), default_settings(write_Statoil=True, output_path=prefix))
    assert capfd.readouterr().err == ""
    for name in NAMES:
        with open(f"{prefix}_{name}.dat") as f:
            assert f.read() == texts[name]


@needs_root
@pytest.mark.parametrize("shortage", ["inodes", pytest.param("descriptors", marks=pytest.mark.skipif(
    sanitizer() is not None, reason="the sanitizer runtime needs descriptors of its own"))])
def test_no_stale_file_when_resources_run_out(shortage, place, texts):
    prefix = os.path.join(place, "out", "net")
    os.mkdir(os.path.dirname(prefix))
    report = os.path.join(place, "held.json")
    if shortage == "inodes":
        # The folder and the four old files take every inode of the file system.
        # Empty old files hold no block, so none takes the text in place.
        proc = child(prefix, "unshare", "--mount", "--propagation", "private",
                     tmpfs="nr_inodes=5", old=NAMES, old_text="", report=report)
        # The first name's removal frees an inode: the other three are written.
        gone = ["link1"]
    else:
        proc = child(prefix, old=NAMES, no_descriptors=True, report=report)
        gone = NAMES
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "".join(f"Error: Cannot write file completely, removed: {prefix}_{name}.dat\n"
                                  for name in gone)
    with open(report) as f:
        held = json.load(f)
    assert held == {name: None if name in gone else texts[name] for name in NAMES}

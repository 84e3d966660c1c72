"""The network files against the kernel's protections: planted links, files a plain open may not
write, attributes that must not travel, writers side by side and names made beforehand."""
import contextlib
import fcntl
import json
import os
import stat
import struct
import subprocess
import sys
import time

import pytest

from conftest import default_settings, sphere_pack
from test_entry import run
from test_output_files import (ANY, GROUP_OBJ, MASK, NAMES, NOBODY, OLD, OTHER, USER, USER_OBJ, acl, content,
                               needs_root, network_image, place, texts, write_old, xattrs)  # noqa: F401 (fixtures)

WRITER = r"""
import json, os, subprocess, sys, threading, time
cfg = json.loads(sys.argv[1])
sys.path.insert(0, cfg["here"])
from conftest import default_settings, sphere_pack
from test_entry import run
img = sphere_pack((12, 12, 12), 3.0, 8, seed=cfg.get("seed", 1))
if cfg.get("no_proc"):  # a mount namespace of its own, with an empty /proc
    os.unshare(os.CLONE_NEWNS)
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "vardel", "/proc"], check=True)
if "groups" in cfg:
    os.setgroups(cfg["groups"])
if cfg.get("uid") is not None:
    os.setgid(cfg["uid"])
    os.setuid(cfg["uid"])
os.umask(cfg.get("umask", 0o022))
if cfg.get("wait"):
    sys.stdin.readline()
settings = default_settings(write_Statoil=True, output_path=cfg["prefix"])
calls = 0
def write():
    global calls
    while True:
        run(img, settings)
        calls += 1
        if time.time() >= cfg.get("until", 0):
            break
if cfg.get("decoy"):
    # The first descriptor number the writer takes names, in the main thread, a file that is
    # not the writer's; the writing thread has a descriptor table of its own.
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    decoys = [os.open(cfg["decoy"], os.O_RDONLY)]
    failed = []
    def own_table():
        if libc.unshare(0x400) != 0:  # CLONE_FILES
            failed.append(ctypes.get_errno())
            return
        for fd in decoys:
            os.close(fd)
        write()
    thread = threading.Thread(target=own_table)
    thread.start()
    thread.join()
    assert not failed, failed
else:
    write()
print(calls)
"""


def writer(prefix, wait=False, **cfg):
    """A process that writes the four files under prefix (again and again until the time
    until, if given)."""
    cfg = dict(cfg, here=os.path.dirname(os.path.abspath(__file__)), prefix=prefix, wait=wait)
    return subprocess.Popen([sys.executable, "-B", "-c", WRITER, json.dumps(cfg)], text=True,
                            stdin=subprocess.PIPE if wait else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(proc, stdin=None):
    out, err = proc.communicate(stdin, timeout=120)
    assert proc.returncode == 0, err
    return int(out.split()[-1]), err


def write(prefix, **cfg):
    """Writes the four files once in a child process; returns what it said on stderr."""
    return finish(writer(prefix, **cfg))[1]


def folder(path, mode, owner=0, group=0):
    os.mkdir(path)
    os.chown(path, owner, group)
    os.chmod(path, mode)
    return path


def refusal(path):
    return f"Error: Cannot open file for writing: {path}\n"


# Inode flags, as chattr sets them.
FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80086601, 0x40086602
APPEND_ONLY, IMMUTABLE = 0x20, 0x10


def set_flag(path, flag, on=True):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        [flags] = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 4))
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags | flag if on else flags & ~flag))
    finally:
        os.close(fd)


@contextlib.contextmanager
def flagged(path, flag):
    """path with the inode flag set for the block's time; skips where the file system has none."""
    try:
        set_flag(path, flag)
    except OSError as e:
        pytest.skip(f"this file system takes no inode flags: {e}")
    try:
        yield
    finally:
        set_flag(path, flag, on=False)


def setting(name):
    try:
        with open(f"/proc/sys/fs/{name}") as f:
            return int(f.read())
    except OSError:
        return 0


@needs_root
@pytest.mark.parametrize("link_owner, folder_owner, target, followed", [
    (NOBODY, 0, "existing", False),  # planted by another user
    (NOBODY, 0, "dangling", False),
    (0, 0, "dangling", True),  # the caller's own
    (NOBODY, NOBODY, "dangling", True),  # the folder's owner's
])
def test_links_in_a_sticky_folder_follow_the_protected_symlinks_rule(link_owner, folder_owner, target, followed,
                                                                      place, texts, capfd):
    # The writer applies the rule itself, whatever fs.protected_symlinks says.
    made = folder(os.path.join(place, "made"), 0o755)
    victim = os.path.join(made, "victim")
    if target == "existing":
        write_old(victim, 0o644)
    shared = folder(os.path.join(place, "shared"), 0o1777, folder_owner, folder_owner)
    link = os.path.join(shared, "net_link1.dat")
    os.symlink(victim, link)
    os.lchown(link, link_owner, link_owner)
    run(network_image(), default_settings(write_Statoil=True, output_path=os.path.join(shared, "net")))
    assert capfd.readouterr().err == ("" if followed else refusal(link))
    assert os.readlink(link) == victim
    if followed:
        assert content(victim) == texts["link1"]
    else:
        assert os.listdir(made) == (["victim"] if target == "existing" else [])
        if target == "existing":
            assert content(victim) == OLD


@needs_root
def test_links_planted_while_root_writes_are_not_followed(place):
    made = folder(os.path.join(place, "made"), 0o755)
    shared = folder(os.path.join(place, "shared"), 0o1777)
    until = time.time() + 2
    proc = writer(os.path.join(shared, "net"), until=until)
    # Another user plants dangling links at the four names, and takes them away, until the
    # writer is done.
    planter = subprocess.Popen([sys.executable, "-c", r"""
import os, sys, time
shared, made, until = sys.argv[1], sys.argv[2], float(sys.argv[3])
names = ["net_%s.dat" % n for n in ("link1", "link2", "node1", "node2")]
while time.time() < until:
    for n in names:
        path = os.path.join(shared, n)
        try:
            os.symlink(os.path.join(made, n), path)
        except OSError:
            pass
    for n in names:
        path = os.path.join(shared, n)
        try:
            if os.path.islink(path):
                os.unlink(path)
        except OSError:  # the writer renamed its file over the link meanwhile
            pass
""", shared, made, str(until)], user=NOBODY, group=NOBODY)
    calls, err = finish(proc)
    assert planter.wait(timeout=60) == 0
    assert calls > 0
    assert os.listdir(made) == []
    assert set(err.splitlines()) <= {refusal(os.path.join(shared, f"net_{n}.dat")).strip() for n in NAMES}


@needs_root
@pytest.mark.parametrize("flag", [APPEND_ONLY, IMMUTABLE])
def test_file_a_plain_open_may_not_write_is_left_as_it_was(flag, place):
    prefix = os.path.join(place, "net")
    path = f"{prefix}_link1.dat"
    write_old(path, 0o644)
    before = os.stat(path)
    with flagged(path, flag):
        err = write(prefix)
    assert err == refusal(path)
    after = os.stat(path)
    assert content(path) == OLD and after.st_ino == before.st_ino and after.st_mtime_ns == before.st_mtime_ns
    assert not [f for f in os.listdir(place) if f.startswith(".")]


@needs_root
@pytest.mark.skipif(setting("protected_regular") == 0, reason="fs.protected_regular is off on this machine")
def test_another_users_file_in_a_sticky_folder_follows_protected_regular(place):
    shared = folder(os.path.join(place, "shared"), 0o1777)
    prefix = os.path.join(shared, "net")
    path = f"{prefix}_link1.dat"
    write_old(path, 0o666, NOBODY)
    assert write(prefix) == refusal(path)
    assert content(path) == OLD and os.stat(path).st_uid == NOBODY


@needs_root
def test_attributes_come_from_the_old_file_in_a_thread_with_its_own_descriptors(place):
    decoy = os.path.join(place, "decoy")
    write_old(decoy, 0o600)
    shared = acl((USER_OBJ, 6, ANY), (USER, 6, NOBODY), (GROUP_OBJ, 4, ANY), (MASK, 6, ANY), (OTHER, 0, ANY))
    try:
        os.setxattr(decoy, "system.posix_acl_access", shared)
        os.setxattr(decoy, "user.note", b"not theirs")
    except OSError as e:
        pytest.skip(f"this file system takes no ACL or user attribute: {e}")
    prefix = os.path.join(place, "net")
    for name in NAMES:
        write_old(f"{prefix}_{name}.dat", 0o644)
    assert write(prefix, decoy=decoy) == ""
    for name in NAMES:
        path = f"{prefix}_{name}.dat"
        assert content(path) != OLD
        assert xattrs(path) == {} and stat.S_IMODE(os.stat(path).st_mode) == 0o644, name


# u::rw, g::rw, o::-: a plain create gives 0660 whatever the umask.
GROUP_SHARED = acl((USER_OBJ, 6, ANY), (GROUP_OBJ, 6, ANY), (OTHER, 0, ANY))


@needs_root
@pytest.mark.parametrize("caller, folder_mode, mode, warned", [
    (0, 0o755, 0o660, False),
    # A folder the caller may not read: its default ACL cannot be seen without /proc.
    (NOBODY, 0o733, 0o600, True),
])
def test_new_file_without_proc_follows_the_folders_default_acl(caller, folder_mode, mode, warned, place):
    out = folder(os.path.join(place, "out"), folder_mode)
    try:
        os.setxattr(out, "system.posix_acl_default", GROUP_SHARED)
    except OSError as e:
        pytest.skip(f"this file system takes no ACL: {e}")
    prefix = os.path.join(out, "net")
    err = write(prefix, no_proc=True, uid=caller, umask=0o022)
    warning = "Warning: Cannot read the folder's default ACL, the new file admits its owner only: {}\n"
    assert err == "".join(warning.format(f"{prefix}_{name}.dat") for name in NAMES if warned)
    for name in NAMES:
        assert stat.S_IMODE(os.stat(f"{prefix}_{name}.dat").st_mode) == mode, name


# A version 2 file capability: cap_net_bind_service, permitted and effective.
CAPABILITY = struct.pack("<IIIII", 0x02000001, 1 << 10, 0, 0, 0)


@needs_root
@pytest.mark.parametrize("owner, caller, mode, attributes, new_mode, lost", [
    (0, NOBODY, 0o6777, {}, 0o707, "the owner and the group"),
    (0, 0, 0o6755, {}, 0o755, ""),
    (0, 0, 0o755, {"security.capability": CAPABILITY}, 0o755, ""),
])
def test_new_text_carries_no_set_id_bits_or_capability(owner, caller, mode, attributes, new_mode, lost, place):
    out = folder(os.path.join(place, "out"), 0o777)
    prefix = os.path.join(out, "net")
    path = f"{prefix}_link1.dat"
    write_old(path, 0o644, owner)
    for name, value in attributes.items():
        try:
            os.setxattr(path, name, value)
        except OSError as e:
            pytest.skip(f"this file system takes no {name}: {e}")
    os.chmod(path, mode)
    err = write(prefix, uid=caller)
    assert err == (f"Warning: Cannot keep {lost} of the old file: {path}\n" if lost else "")
    assert content(path) != OLD
    assert stat.S_IMODE(os.stat(path).st_mode) == new_mode
    assert xattrs(path) == {}


@needs_root
@pytest.mark.parametrize("caller", [0, NOBODY])
def test_setgid_folder_keeps_the_callers_own_group(caller, place):
    out = folder(os.path.join(place, "out"), 0o2777, group=2000)
    prefix = os.path.join(out, "net")
    for name in NAMES:
        write_old(f"{prefix}_{name}.dat", 0o640, caller)
    err = write(prefix, uid=caller, groups=[2000])
    assert err == ""
    for name in NAMES:
        after = os.stat(f"{prefix}_{name}.dat")
        assert content(f"{prefix}_{name}.dat") != OLD
        assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (caller, caller, 0o640), name


SEEDS = [1, 2, 3, 4]


@pytest.mark.parametrize("flipped", [False, True])
def test_writers_side_by_side_leave_whole_files(flipped, tmp_path):
    """Four processes write the same names for two seconds, each its own network; with flipped,
    the folder is a link switched between two folders meanwhile."""
    texts = {seed: run(sphere_pack((12, 12, 12), 3.0, 8, seed=seed))["pn"] for seed in SEEDS}
    folders = [tmp_path / "a", tmp_path / "b"]
    for f in folders:
        f.mkdir()
    (tmp_path / "cur").symlink_to("a")
    prefix = str((tmp_path / "cur" if flipped else folders[0]) / "net")
    until = time.time() + 2
    procs = [writer(prefix, seed=seed, until=until) for seed in SEEDS]
    turn = 0
    while flipped and time.time() < until:
        turn += 1
        os.symlink("ab"[turn % 2], tmp_path / "next")
        os.replace(tmp_path / "next", tmp_path / "cur")
    for proc in procs:
        calls, err = finish(proc)
        assert calls > 0 and err == ""
    for f in folders if flipped else folders[:1]:
        assert not [n for n in os.listdir(f) if n.startswith(".")]  # no hidden file left
        for name in NAMES:
            assert content(f / f"net_{name}.dat") in {texts[seed][name] for seed in SEEDS}, name


@needs_root
def test_hidden_names_made_beforehand_block_no_write(place):
    shared = folder(os.path.join(place, "shared"), 0o1777)
    prefix = os.path.join(shared, "net")
    proc = writer(prefix, wait=True)
    # Another user's files at every name a process id and a counter would give.
    for name in NAMES:
        for n in range(100):
            path = os.path.join(shared, f".net_{name}.dat.tmp-{proc.pid}-{n}")
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            os.chown(path, NOBODY, NOBODY)
    calls, err = finish(proc, "go\n")
    assert err == ""
    for name in NAMES:
        assert content(f"{prefix}_{name}.dat") != OLD


@needs_root
@pytest.mark.parametrize("existing", [False, True])
def test_append_only_folder_names_the_hidden_files_left(existing, place):
    out = folder(os.path.join(place, "out"), 0o755)
    prefix = os.path.join(out, "net")
    if existing:
        for name in NAMES:
            write_old(f"{prefix}_{name}.dat", 0o644)
    with flagged(out, APPEND_ONLY):
        err = write(prefix)
        hidden = sorted(os.path.join(out, f) for f in os.listdir(out) if f.startswith("."))
    for path in hidden:
        os.unlink(path)
    # An existing file is written in place, as the folder refuses the rename.
    lines = err.splitlines()
    if not existing:
        assert lines[0::2] == [f"Error: Cannot replace file: {prefix}_{name}.dat" for name in NAMES]
        lines = lines[1::2]
    assert sorted(lines) == [f"Error: Cannot remove the temporary file: {path}" for path in hidden]
    assert len(hidden) == 4
    for name in NAMES:
        assert os.path.exists(f"{prefix}_{name}.dat") == existing
        if existing:
            assert content(f"{prefix}_{name}.dat") != OLD

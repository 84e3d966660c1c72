"""The network files where the whole-file replace cannot be made (a folder that refuses the hidden
file or the rename, a disk with no room for a second copy): an existing file is written in place,
as a plain truncating write writes it, and where that fails too, it is said what became of it."""
import json
import os
import stat

import pytest

from test_output_files import NAMES, NOBODY, OLD, child, content, needs_root, place, texts, write_old  # noqa: F401
from test_output_protections import folder, setting

OTHER_USER = 2000


def hidden_files(path):
    return [f for f in os.listdir(path) if f.startswith(".")]


def held(report):
    with open(report) as f:
        return json.load(f)


@needs_root
@pytest.mark.parametrize("limited", [False, True])
def test_files_in_a_folder_the_caller_may_not_write(limited, place, texts):
    # A shared results folder: root's, holding files of the caller's own.
    out = folder(os.path.join(place, "out"), 0o755)
    prefix = os.path.join(out, "net")
    for name in NAMES[:3]:
        write_old(f"{prefix}_{name}.dat", 0o640, NOBODY)
    inodes = {name: os.stat(f"{prefix}_{name}.dat").st_ino for name in NAMES[:3]}
    # A file-size limit stops the write in place part way, as it stops a plain write.
    limit = min(len(texts[name]) for name in NAMES[:3]) // 2 if limited else None
    proc = child(prefix, uid=NOBODY, limit=limit, ignore=True)
    assert proc.returncode == 0, proc.stderr
    path = f"{prefix}_node2.dat"
    fate = "Error: Cannot write file completely, cannot remove it, left cut off: {}\n"
    assert proc.stderr == "".join(fate.format(f"{prefix}_{name}.dat") for name in NAMES[:3] if limited) + \
        f"Error: Cannot open file for writing: {path}\n"  # a new name needs the folder
    assert not os.path.exists(path)
    for name in NAMES[:3]:
        path = f"{prefix}_{name}.dat"
        after = os.stat(path)
        assert content(path) == (texts[name][:limit] if limited else texts[name]), name
        assert (after.st_ino, after.st_uid, stat.S_IMODE(after.st_mode)) == (inodes[name], NOBODY, 0o640)
    assert hidden_files(out) == []


@needs_root
@pytest.mark.parametrize("tmpfs, old_text, written", [
    # The same network again: the old blocks hold the new text.
    ("size=256k", None, True),
    ("nr_inodes=5", None, True),  # the folder and the four files take every inode
    # An empty old file holds no block: removed, as where no room is made.
    ("size=256k", "", False),
])
def test_rerun_into_a_full_disk(tmpfs, old_text, written, place, texts):
    prefix = os.path.join(place, "out", "net")
    os.mkdir(os.path.dirname(prefix))
    report = os.path.join(place, "held.json")
    old = {"rerun": True} if old_text is None else {"old": NAMES, "old_text": old_text}
    proc = child(prefix, "unshare", "--mount", "--propagation", "private", tmpfs=tmpfs,
                 fill=tmpfs.startswith("size"), report=report, **old)
    assert proc.returncode == 0, proc.stderr
    if written:
        assert proc.stderr == ""
        assert held(report) == texts
    else:
        assert proc.stderr == "".join(f"Error: Cannot write file completely, removed: {prefix}_{name}.dat\n"
                                      for name in NAMES)
        assert held(report) == {name: None for name in NAMES}


def callers_link(place, folder_mode, owner, mode):
    """The caller's (nobody's) link net_link1.dat, in a folder of its own, to a file of owner in a
    folder of root's; returns the prefix, the link and the file."""
    target = os.path.join(folder(os.path.join(place, "theirs"), folder_mode), "link1.dat")
    write_old(target, mode, owner)
    prefix = os.path.join(folder(os.path.join(place, "out"), 0o755, NOBODY, NOBODY), "net")
    link = f"{prefix}_link1.dat"
    os.symlink(target, link)
    os.lchown(link, NOBODY, NOBODY)
    return prefix, link, target


@needs_root
def test_link_to_another_users_file_in_a_sticky_folder(place, texts):
    prefix, link, target = callers_link(place, 0o1777, OTHER_USER, 0o666)
    proc = child(prefix, uid=NOBODY)
    assert proc.returncode == 0, proc.stderr
    # Rename over another user's file is refused there; where fs.protected_regular is on, so is
    # the open, and the file stays as it was.
    refused = setting("protected_regular") != 0
    assert proc.stderr == (f"Error: Cannot open file for writing: {link}\n" if refused else "")
    assert os.readlink(link) == target
    after = os.stat(target)
    assert content(target) == (OLD if refused else texts["link1"])
    assert (after.st_uid, stat.S_IMODE(after.st_mode)) == (OTHER_USER, 0o666)
    assert hidden_files(os.path.dirname(target)) == []


@needs_root
def test_file_bind_mounted_over_the_name(place, texts):
    prefix = os.path.join(place, "net")
    name = f"{prefix}_link1.dat"
    mounted = os.path.join(place, "mounted.dat")
    write_old(name, 0o644)
    write_old(mounted, 0o644)
    # Nothing can be renamed onto a mount point.
    proc = child(prefix, "unshare", "--mount", "--propagation", "private", bind=[(mounted, name)])
    assert proc.returncode == 0 and proc.stderr == ""
    assert content(mounted) == texts["link1"]
    assert content(name) == OLD  # the file under the mount, never seen
    assert hidden_files(place) == []


@needs_root
def test_write_in_place_cut_off_through_a_link(place, texts):
    # The caller's file in a folder the caller may not write.
    prefix, link, target = callers_link(place, 0o755, NOBODY, 0o644)
    limit = len(texts["link1"]) // 2
    proc = child(prefix, uid=NOBODY, limit=limit, ignore=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines()[0] == \
        f"Error: Cannot write file completely, removed the link, the file it led to is left cut off: {link}"
    assert not os.path.lexists(link)
    assert content(target) == texts["link1"][:limit]

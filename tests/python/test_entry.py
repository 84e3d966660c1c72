import hashlib
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import warnings

import numpy as np
import pytest
import vardel_cpp

from conftest import default_settings, sanitizer, sphere_pack, thread_count

SIGNATURE = (
    "kestrove(arg0: typing.SupportsInt | typing.SupportsIndex, "
    "arg1: typing.SupportsInt | typing.SupportsIndex, "
    "arg2: typing.SupportsInt | typing.SupportsIndex, "
    "arg3: typing.SupportsFloat | typing.SupportsIndex, "
    "arg4: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8], arg5: dict, "
    "arg6: typing.SupportsInt | typing.SupportsIndex) -> dict\n"
)


def small_image():
    img = np.zeros((4, 5, 6), dtype=np.uint8)
    img[1:3, 1:4, 1:5] = 1
    return img


def run(img, settings=None, threads=1, extents=None, dx=1.0):
    ni, nj, nk = extents or img.shape
    return vardel_cpp.kestrove(ni, nj, nk, dx, img, settings or default_settings(), threads)


def test_module_surface():
    assert vardel_cpp.__doc__ is None
    assert vardel_cpp.kestrove.__doc__ == SIGNATURE
    assert [n for n in dir(vardel_cpp) if not n.startswith("__")] == ["kestrove"]


def test_result_layout_and_independence():
    img = small_image()
    res = run(img)
    assert list(res) == ["VElems", "pn"]
    assert list(res["pn"]) == ["link1", "link2", "node1", "node2"]
    assert all(isinstance(t, str) for t in res["pn"].values())
    v = res["VElems"]
    assert v.dtype == np.int32 and v.shape == (6, 7, 8)
    assert v.flags.c_contiguous and v.flags.owndata and v.flags.writeable
    assert v.strides == (7 * 8 * 4, 8 * 4, 4)
    before = v.copy()
    v[...] = 12345
    again = run(img)["VElems"]
    assert np.array_equal(again, before)


@pytest.mark.parametrize("args, error", [
    ((10.0, 5, 6), TypeError),
    ((4, 5.0, 6), TypeError),
    ((4, 5, np.float64(6)), TypeError),
    ((4, 5, 2**31), TypeError),
])
def test_refused_extents(args, error):
    with pytest.raises(error, match="incompatible function arguments"):
        vardel_cpp.kestrove(*args, 1.0, small_image(), default_settings(), 1)


@pytest.mark.parametrize("bad", [{"dx": "x"}, {"settings": [("nBP6", 2)]}, {"threads": 1.5}])
def test_refused_arguments(bad):
    kwargs = dict(dx=1.0, settings=default_settings(), threads=1)
    kwargs.update(bad)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vardel_cpp.kestrove(4, 5, 6, kwargs["dx"], small_image(), kwargs["settings"], kwargs["threads"])


def test_accepted_conversions_give_the_same_result():
    img = small_image()
    ref = run(img)
    conv = [
        vardel_cpp.kestrove(np.int64(4), np.int32(5), True + 5, 1, img, default_settings(), np.int16(1)),
        run(img.astype(bool)),
        run(img.astype(np.int64)),
        run(np.asfortranarray(img)),           # copied to C order before reading
        run(img.reshape(-1), extents=img.shape),  # a flat array of the right size is read in order
    ]

    class SettingsDict(dict):
        pass

    conv.append(run(img, SettingsDict(default_settings())))
    for res in conv:
        assert np.array_equal(res["VElems"], ref["VElems"])
        assert res["pn"] == ref["pn"]


def test_non_contiguous_view_is_read_in_voxel_order():
    big = np.zeros((8, 5, 6), dtype=np.uint8)
    big[::2] = small_image()
    view = big[::2]
    assert not view.flags.c_contiguous
    assert np.array_equal(run(view)["VElems"], run(small_image())["VElems"])


@pytest.mark.parametrize("extents, img, message", [
    ((4, 5, 7), small_image(), "img has shape \\(4, 5, 6\\) but the extents are \\(4, 5, 7\\)"),
    ((2, 5, 6), small_image()[:2].reshape(-1)[:50], "img holds 50 elements but ni\\*nj\\*nk is 60"),
    ((-4, -5, 6), small_image(), "must not be negative"),
    ((2048, 1024, 1024), small_image(), "fewer than 2\\*\\*31 voxels"),
])
def test_refused_images(extents, img, message):
    with pytest.raises(ValueError, match=message):
        run(img, extents=extents)


def test_negative_thread_count_refused():
    with pytest.raises(ValueError, match="nThreads must not be negative"):
        run(small_image(), threads=-1)


THREAD_LIMIT_CHILD = r"""
import os, resource, sys
sys.path.insert(0, sys.argv[1])
from conftest import thread_count
from test_entry import digest, run, small_image
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# Room for a few dozen thread stacks: the pool's threads stop starting long before 100000.
resource.setrlimit(resource.RLIMIT_AS, (in_use + (256 << 20), hard))
before = thread_count()
try:
    run(small_image(), threads=100000)
except MemoryError as e:
    print("@@" + str(e))
print("@@%d" % (thread_count() - before))
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print("@@" + digest(run(small_image(), threads=2)))
"""


@pytest.mark.skipif(sanitizer() is not None, reason="the sanitizers reserve more address space than the limit")
def test_thread_count_that_cannot_start_raises_memory_error():
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run([sys.executable, "-B", "-c", THREAD_LIMIT_CHILD, here],
                           capture_output=True, text=True, check=True)
    error, left, result = re.findall("@@([^\n]*)", child.stdout)
    assert error.startswith("cannot start 100000 worker threads: ")
    assert left == "0"  # the threads that did start are gone
    assert result == digest(run(small_image(), threads=2))


@pytest.mark.parametrize("img", [np.zeros((3, 4, 5), np.uint8), np.zeros((0, 4, 5), np.uint8),
                                 np.full((2, 2, 2), 2, np.uint8)])
def test_no_pore_voxel(img, capfd):
    with pytest.raises(ValueError, match="^no voxels no balls$"):
        run(img)
    assert capfd.readouterr().out == " no voxels no balls,\n\n"
    # the module stays usable
    assert run(small_image())["VElems"].shape == (6, 7, 8)


def test_no_solid_voxel():
    with pytest.raises(ValueError, match="no solid voxel"):
        run(np.ones((3, 4, 5), np.uint8))


def test_settings_all_none_and_extra_keys_ignored():
    s = default_settings()
    s.update(ni=99, unknown="x", dx=5)
    assert run(small_image(), s)["VElems"].shape == (6, 7, 8)


def test_missing_key_is_reported_after_earlier_keys_are_read():
    s = default_settings()
    del s["write_all"]
    with pytest.raises(KeyError, match="write_all"):
        run(small_image(), s)
    s["nRSmoothing"] = 2.0  # an earlier bad value wins over the later missing key
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        run(small_image(), s)


@pytest.mark.parametrize("key, value", [
    ("nBP6", "6"), ("nBP6", 2.0), ("nRSmoothing", 2.0), ("minRp", "1.5"), ("output_path", 3),
    ("write_Statoil", "yes"), ("nBP6", 2**31),
])
def test_settings_cast_errors(key, value):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        run(small_image(), default_settings(**{key: value}))


@pytest.mark.parametrize("flag, written", [(1, True), (True, True), (np.bool_(True), True),
                                           (0.0, False), (False, False), (None, False)])
def test_files_written_only_when_asked(tmp_path, flag, written):
    prefix = tmp_path / "run1"
    res = run(small_image(), default_settings(write_Statoil=flag, output_path=str(prefix)))
    names = ["link1", "link2", "node1", "node2"]
    for name in names:
        path = tmp_path / f"run1_{name}.dat"
        assert path.exists() == written
        if written:
            assert path.read_text() == res["pn"][name]


def test_files_are_replaced_not_appended(tmp_path):
    prefix = str(tmp_path / "net")
    for name in ["link1", "link2", "node1", "node2"]:
        (tmp_path / f"net_{name}.dat").write_text("stale content that must go\n" * 10)
    res = run(small_image(), default_settings(write_Statoil=True, output_path=prefix))
    for name in ["link1", "link2", "node1", "node2"]:
        assert (tmp_path / f"net_{name}.dat").read_text() == res["pn"][name]


def test_unopenable_path_is_reported_and_the_call_returns(tmp_path, capfd):
    prefix = str(tmp_path / "missing_dir" / "run1")
    res = run(small_image(), default_settings(write_Statoil=True, output_path=prefix))
    err = capfd.readouterr().err
    expected = "".join(f"Error: Cannot open file for writing: {prefix}_{n}.dat\n"
                       for n in ["link1", "link2", "node1", "node2"])
    assert err == expected
    assert list(res) == ["VElems", "pn"]


def test_bytes_output_path(tmp_path):
    prefix = os.fsencode(str(tmp_path / "b"))
    run(small_image(), default_settings(write_Statoil=True, output_path=prefix))
    assert (tmp_path / "b_node1.dat").exists()


def test_output_path_not_utf8_is_taken_as_the_system_names_it(tmp_path, capfd):
    # A name that is not UTF-8, as os.fsdecode gives it back.
    name = os.fsdecode(b"bad\xffname")
    run(small_image(), default_settings(write_Statoil=True, output_path=str(tmp_path / name)))
    assert capfd.readouterr().err == ""
    assert sorted(os.listdir(os.fsencode(tmp_path))) == [
        b"bad\xffname_" + n + b".dat" for n in (b"link1", b"link2", b"node1", b"node2")]
    # A surrogate that stands for no byte has no name at all.
    with pytest.raises(ValueError, match="output_path") as raised:
        run(small_image(), default_settings(write_Statoil=True, output_path=str(tmp_path / "x\ud800")))
    assert isinstance(raised.value.__cause__, UnicodeEncodeError)
    assert len(os.listdir(tmp_path)) == 4


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_path", [pathlib.Path, lambda p: PathLike(os.fsencode(p))], ids=["Path", "bytes"])
def test_output_path_takes_what_os_fspath_takes(tmp_path, capfd, as_path):
    run(small_image(), default_settings(write_Statoil=True, output_path=as_path(tmp_path / "p")))
    assert capfd.readouterr().err == ""
    assert sorted(os.listdir(tmp_path)) == [f"p_{n}.dat" for n in ("link1", "link2", "node1", "node2")]
    # A __fspath__ that gives neither str nor bytes is refused as os.fspath refuses it.
    with pytest.raises(TypeError, match="__fspath__"):
        run(small_image(), default_settings(write_Statoil=True, output_path=PathLike(3)))


@pytest.mark.parametrize("name", ["run\0_x", b"run\0_x"])
def test_nul_in_output_path_is_refused_before_any_work(tmp_path, capfd, name):
    prefix = os.fsencode(tmp_path) + b"/" + name if isinstance(name, bytes) else str(tmp_path / name)
    with pytest.raises(ValueError, match="NUL"):
        run(small_image(), default_settings(write_Statoil=True, output_path=prefix))
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == []


FSIZE_CHILD = r"""
import json, resource, signal, sys
sys.path.insert(0, {here!r})
from test_entry import default_settings, run, small_image
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
res = run(small_image(), default_settings(write_Statoil=True, output_path={prefix!r}))
print("@@" + json.dumps(res["pn"]))
"""


def test_files_cut_short_by_a_size_limit_are_reported_and_removed(tmp_path):
    texts = run(small_image())["pn"]
    sizes = sorted(len(t) for t in texts.values())
    limit = (sizes[0] + sizes[-1]) // 2
    assert sizes[0] <= limit < sizes[-1]
    prefix = str(tmp_path / "net")
    for name in texts:  # an earlier network, which must not stay under a name cut short
        (tmp_path / f"net_{name}.dat").write_text("old\n")
    code = FSIZE_CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), limit=limit, prefix=prefix)
    child = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True, text=True, check=True)
    assert json.loads(child.stdout.rsplit("@@", 1)[1]) == texts
    too_big = [n for n in texts if len(texts[n]) > limit]
    assert child.stderr == "".join(f"Error: Cannot write file completely, removed: {prefix}_{n}.dat\n"
                                   for n in too_big)
    for name, text in texts.items():
        path = tmp_path / f"net_{name}.dat"
        if name in too_big:
            assert not path.exists()
        else:
            assert path.read_text() == text


def digest(res):
    h = hashlib.sha256(res["VElems"].tobytes())
    for text in res["pn"].values():
        h.update(text.encode())
    return h.hexdigest()


@pytest.mark.skipif(sanitizer() == "thread",
                    reason="ThreadSanitizer cannot start threads in a child forked from a multi-threaded process")
def test_forked_child_after_a_failed_call_makes_its_own_pool(no_pool):
    img = small_image()
    # Fails after the medial stage's parallel passes have run on a pool of 2 threads.
    with pytest.raises(ValueError, match="nBP6"):
        run(img, default_settings(nBP6=3), threads=2)
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads alive
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, digest(run(img, threads=2)).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], 60)
        if not ready:
            os.kill(pid, signal.SIGKILL)
        child = os.read(read_end, 1024).decode() if ready else None
    finally:
        os.close(read_end)
        _, status = os.waitpid(pid, 0)
    assert child is not None, "the forked child's call did not return"
    assert os.waitstatus_to_exitcode(status) == 0
    assert child == digest(run(img, threads=2))


def test_refused_in_a_subinterpreter():
    inner = f"import sys; sys.path[:0] = {sys.path!r}; import vardel_cpp"
    code = (
        "import _interpreters\n"
        "i = _interpreters.create()\n"
        f"print(_interpreters.run_string(i, {inner!r}))\n"
        "_interpreters.destroy(i)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "does not support loading in subinterpreters" in out


@pytest.mark.parametrize("nbp6, message", [(3, "^nBP6 must be 2 or 6$"), (0, "^nBP6 must be 2 or 6$"),
                                          (-1, "vector::reserve")])
def test_bad_nbp6_fails_after_the_medial_stage_and_ends_the_pool(nbp6, message, no_pool, capfd):
    img = small_image()
    base = thread_count()
    with pytest.raises(ValueError, match=message):
        run(img, default_settings(nBP6=nbp6), threads=8)
    out = capfd.readouterr().out
    assert "creating ball hierarchy" in out
    assert out.endswith("nBP6 must be 2 or 6\n") == (nbp6 >= 0)
    assert thread_count() == base  # its 8 workers are gone


NPROC_CHILD = r"""
import os, resource, sys
sys.path.insert(0, sys.argv[1])
from conftest import sphere_pack, thread_count
from test_entry import digest, run, small_image
img = sphere_pack((128,) * 3, 4, seed=3, porosity=0.35)
run(small_image())  # ThreadSanitizer keeps a thread of its own from the first one started
base = thread_count()
# Room for 4 more threads of this user: a pool of 4 and a sort of 4 do not fit, 2 and 2 do.
# The limit counts the user's threads on the whole machine: a user of this child's own, so that
# no other process (a test run beside this one) takes the room.
resource.setrlimit(resource.RLIMIT_NPROC, (base + 4, base + 4))
uid = 1_000_000 + os.getpid()
os.setgid(uid)
os.setuid(uid)
for threads in (4, 2):
    try:
        print("@@" + digest(run(img, threads=threads)))
    except MemoryError as e:
        print("@@" + str(e))
    print("@@%d" % (thread_count() - base))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_next_call_after_a_failure_starts_its_own_threads():
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run([sys.executable, "-B", "-c", NPROC_CHILD, here], capture_output=True, text=True,
                           check=True)
    first, left, second, left_after = re.findall("@@([^\n]*)", child.stdout)
    assert first.startswith("cannot start 4 sorting threads: ")
    assert left == left_after == "0"
    assert second == digest(run(sphere_pack((128,) * 3, 4, seed=3, porosity=0.35), threads=2))


MEMORY_CHILD = r"""
import os, resource, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from conftest import thread_count
from test_entry import run
img = (np.random.default_rng(1).random((1, 1024, 1024)) < 0.9).astype(np.uint8)
limit = int(sys.argv[2])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
try:
    run(img)
    outcome = "ok"
except BaseException as e:
    outcome = type(e).__name__
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
with open("/proc/self/status") as f:
    peak = [line.split()[1] for line in f if line.startswith("VmPeak:")][0]
print("@@%s %d %s" % (outcome, thread_count(), peak))
"""


@pytest.mark.skipif(sanitizer() is not None, reason="the sanitizers reserve more address space than the limit")
def test_out_of_memory_anywhere_raises_memory_error_and_leaves_no_thread():
    here = os.path.dirname(os.path.abspath(__file__))
    # One malloc arena: the address space then grows with what the call holds, not with how
    # many arenas its threads happened to reserve.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")

    def call(limit):
        child = subprocess.run([sys.executable, "-B", "-c", MEMORY_CHILD, here, str(limit)], env=env,
                               capture_output=True, text=True, check=True)
        outcome, threads, peak = re.findall("@@([^\n]*)", child.stdout)[0].split()
        return outcome, int(threads), int(peak) << 10

    outcome, _, peak = call(0)
    assert outcome == "ok"
    # From just below the peak, where the result arrays are made, to the earlier stages.
    for below in (4, 12, 24, 48, 96):
        assert call(peak - (below << 20))[:2] == ("MemoryError", 1), below

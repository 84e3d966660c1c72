"""Extents at the limits: refused before any work when the padded volume cannot be indexed
with int32, and long thin images that run to the end."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import vardel_cpp

from conftest import default_settings

HERE = os.path.dirname(__file__)
NAMES = ("ni", "nj", "nk")

# Every image is a zero-copy broadcast view: a check that came after the contiguity copy (or
# after any other work) would take gigabytes, and the child's peak memory shows it.
CHILD = r"""
import json, sys
import numpy as np
sys.path.insert(0, {here!r})
from conftest import default_settings
import vardel_cpp
errors = []
for extents, shape in json.loads(sys.argv[1]):
    img = np.broadcast_to(np.uint8(1), shape)
    try:
        vardel_cpp.kestrove(*extents, 1.0, img, default_settings(), 2)
        errors.append(None)
    except Exception as e:
        errors.append([type(e).__name__, str(e)])
# The process's own high-water mark: rusage would also count the parent's pages before exec.
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print("@@" + json.dumps({{"errors": errors, "peakKiB": peak}}))
"""


def on_axis(axis, extent, rest=1):
    e = [rest, rest, rest]
    e[axis] = extent
    return e


REFUSED = [(axis, e) for axis in range(3) for e in (2**31 - 2, 2**31 - 1)]
# 2**31 - 3 passes the extent check; these images then fail on a later check that needs no memory.
PASSED = [(axis, on_axis(axis, 2**31 - 3, 2), on_axis(axis, 2**31 - 3, 2), "fewer than 2\\*\\*31 voxels")
          for axis in range(3)] + [
    (axis, on_axis(axis, 2**31 - 3), [2, 3, 4], "img has shape \\(2, 3, 4\\)") for axis in range(3)]


@pytest.fixture(scope="module")
def child_run():
    cases = [(on_axis(axis, e), on_axis(axis, e)) for axis, e in REFUSED]
    cases += [(extents, shape) for _, extents, shape, _ in PASSED]
    out = subprocess.run([sys.executable, "-c", CHILD.format(here=HERE), json.dumps(cases)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.rsplit("@@", 1)[1])


@pytest.mark.parametrize("case", range(len(REFUSED)))
def test_padded_extent_beyond_int32_refused(child_run, case):
    axis, extent = REFUSED[case]
    kind, message = child_run["errors"][case]
    assert kind == "ValueError"
    name = NAMES[axis]
    assert message == (f"image extent {name} = {extent} is too large: "
                       f"{name} + 2 must fit a 32-bit signed integer")


@pytest.mark.parametrize("case", range(len(PASSED)))
def test_largest_padded_extent_passes_the_extent_check(child_run, case):
    kind, message = child_run["errors"][len(REFUSED) + case]
    assert kind == "ValueError"
    assert "is too large" not in message
    assert re.search(PASSED[case][3], message)


def test_refusals_read_no_image(child_run):
    assert child_run["peakKiB"] < 512 * 1024


def test_refused_even_with_other_faults():
    # The extent comes first: before the voxel count and the image's shape are looked at.
    img = np.zeros((2, 3, 4), np.uint8)
    with pytest.raises(ValueError, match="^image extent nj = 2147483646 is too large"):
        vardel_cpp.kestrove(5, 2**31 - 2, 2**31 - 1, 1.0, img, default_settings(), 1)


@pytest.mark.parametrize("axis", range(3))
def test_long_thin_image(axis):
    n = 2**20
    line = np.ones(n, np.uint8)
    line[::97] = 0
    shape = on_axis(axis, n)
    res = vardel_cpp.kestrove(*shape, 1.0, line.reshape(shape), default_settings(), 3)
    v = res["VElems"]
    assert v.shape == tuple(s + 2 for s in shape)
    labels = v[1:-1, 1:-1, 1:-1].reshape(-1)

    node1 = res["pn"]["node1"].splitlines()
    nPores = int(node1[0].split()[0])
    assert nPores == len(node1) - 1 > 0
    assert (labels[line == 0] == -1).all()
    pored = labels[line == 1]
    assert pored.min() >= 2 and pored.max() == nPores + 1
    # No pore reaches past a solid voxel: every label stays in one run between two solids.
    run = np.cumsum(line == 0)[line == 1]
    assert len(np.unique(np.stack([pored, run]), axis=1)[0]) == len(np.unique(pored))
    # Each pore's centre (x, y, z are k, j, i; seven digits) lies at its own voxels.
    where = np.flatnonzero(line)
    first = np.full(nPores + 2, n)
    last = np.full(nPores + 2, -1)
    np.minimum.at(first, pored, where)
    np.maximum.at(last, pored, where)
    centres = np.array([[float(x) for x in row.split()[3:0:-1]] for row in node1[1:]])
    assert (np.delete(centres, axis, 1) == 0.5).all()
    along = centres[:, axis]
    assert (first[2:] - 1 <= along).all() and (along <= last[2:] + 2).all()

import re

import numpy as np
import pytest
import vardel_cpp
import vardel_testhooks as hooks
from scipy import ndimage

from conftest import default_settings, medial_stand_in, sphere_pack


def blobs(shape, seed):
    """Pore space of smoothed random noise, about half of the voxels."""
    rng = np.random.default_rng(seed)
    field = ndimage.gaussian_filter(rng.standard_normal(shape), sigma=2.0)
    return (field > np.median(field)).astype(np.uint8)


def grow(img, nBP6, threads):
    hooks.set_threads(threads)
    hooks.destroy_pool()
    radius, voxels, parents = medial_stand_in(img)
    res = hooks.grow_from_balls(img, radius, voxels, parents, nBP6)
    hooks.flush()
    assert hooks.pool_threads() == threads
    hooks.destroy_pool()
    return res


IMAGES = {
    "pack": lambda: sphere_pack((22, 26, 30), 4.0, 60, seed=3),
    "blobs": lambda: blobs((30, 24, 20), seed=5),
    "thin": lambda: sphere_pack((12, 40, 16), 2.5, 50, seed=9),
}

PLANES = {
    2: [(0, -6), (-1, -7), (1, -4), (-2, -5)],
    6: [(0, 4), (-1, 5), (1, 2), (-2, 3)],
}


def check_labels(v, img, first, last, nBP6):
    inner = v[1:-1, 1:-1, 1:-1]
    assert np.all((inner == -1) | ((inner >= first) & (inner <= last)))
    assert np.all(inner[img == 0] == -1)
    assert np.all(v[1:-1, 1:-1, 0] == 0) and np.all(v[1:-1, 1:-1, -1] == 1)
    (i0, i1), (in_, in1), (j0, j1), (jn, jn1) = PLANES[nBP6]
    assert np.all(v[0] == i1) and np.all(v[-1] == in1)
    assert np.all(v[1:-1, 0] == j1) and np.all(v[1:-1, -1] == jn1)


@pytest.mark.parametrize("nBP6", [2, 6])
@pytest.mark.parametrize("name", sorted(IMAGES))
def test_grown_labels_same_for_thread_counts(name, nBP6, capfd):
    img = IMAGES[name]()
    runs = [grow(img, nBP6, t) for t in (1, 2, 8)]
    texts = capfd.readouterr().out.split("\nCreating pore elements:")
    assert len(texts) == 4
    assert texts[1] == texts[2] == texts[3]
    v = runs[0]["VElems"]
    assert runs[0]["iFirstPore"] == nBP6 and runs[0]["iLastPore"] > nBP6
    check_labels(v, img, nBP6, runs[0]["iLastPore"], nBP6)
    assert (v[1:-1, 1:-1, 1:-1] >= nBP6).sum() > 0.5 * img.sum()
    for r in runs[1:]:
        np.testing.assert_array_equal(r["VElems"], v)


def test_schedule_prints_thirteen_lines_after_growing(capfd):
    img = IMAGES["pack"]()
    grow(img, 2, 2)
    out = capfd.readouterr().out
    head, tail = out.split("\n growing pores, ..  ")
    assert head.startswith("\nCreating pore elements:\nCreating initial pore elements\n\n created ")
    lines = tail.split("\n")
    assert len(lines) == 14 and lines[-1] == ""
    assert lines[0].startswith("  ngMedStrict: ")
    assert lines[11].startswith("  nRetreat:")
    assert re.fullmatch(r"  nMedian:\d+   ngMedLoose: \d+ ", lines[12])


@pytest.mark.parametrize("nBP6", [2, 6])
@pytest.mark.parametrize("name", sorted(IMAGES))
def test_kestrove_velems_same_for_thread_counts(name, nBP6):
    img = IMAGES[name]()
    ni, nj, nk = img.shape
    results = [vardel_cpp.kestrove(ni, nj, nk, 1.0, img, default_settings(nBP6=nBP6), t)["VElems"]
               for t in (1, 2, 8)]
    v = results[0]
    assert v.shape == (ni + 2, nj + 2, nk + 2)
    check_labels(v, img, nBP6, np.iinfo(np.int32).max, nBP6)
    for r in results[1:]:
        np.testing.assert_array_equal(r, v)


@pytest.mark.parametrize("nBP6, message, printed", [
    (-1, "vector::reserve", False),
    (0, "nBP6 must be 2 or 6", True),
    (3, "nBP6 must be 2 or 6", True),
    (7, "nBP6 must be 2 or 6", True),
])
def test_bad_boundary_count(nBP6, message, printed, capfd):
    img = IMAGES["pack"]()
    ni, nj, nk = img.shape
    with pytest.raises(ValueError) as err:
        vardel_cpp.kestrove(ni, nj, nk, 1.0, img, default_settings(nBP6=nBP6), 1)
    assert str(err.value) == message
    out = capfd.readouterr().out
    assert ("\nCreating pore elements:" in out) == printed
    assert ("\nCreating pore elements:\nnBP6 must be 2 or 6\n" in out) == printed

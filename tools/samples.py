"""Synthetic images, settings and stand-in balls shared by the tests, the benchmarks and the
example.

Import it with this folder on sys.path:
    sys.path.insert(0, os.path.join(<repository>, "tools"))
"""
import contextlib
import math
import os
import sys

import numpy as np

# Every key kestrove reads; a settings dict must hold all of them.
SETTING_KEYS = ("nBP6", "minRp", "clipROutx", "clipROutyz", "midRf", "MSNoise", "lenNf",
                "vmvRadRelNf", "nRSmoothing", "RCorsnf", "RCorsn", "write_Statoil",
                "write_elements", "write_all", "output_path")


def default_settings(**overrides):
    """All keys None (the defaults), then the given ones."""
    s = dict.fromkeys(SETTING_KEYS)
    s.update(overrides)
    return s


@contextlib.contextmanager
def progress_text_silenced():
    """Points file descriptor 1, where the module writes its progress text, at the null device
    for the block (contextlib.redirect_stdout does not reach it)."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def sphere_pack(shape, radius, count=None, seed=0, *, porosity=None):
    """Pore space (1) left between overlapping solid spheres of one radius (voxel units).

    Give either `count`, the number of spheres, whose centres are drawn uniformly inside the
    box; or `porosity`, the expected pore fraction of a Boolean model, whose centres are drawn
    in the box grown by one radius on every side, so the faces are as dense as the middle.
    Each sphere is drawn into a window around it, so the memory is the image's alone."""
    if (count is None) == (porosity is None):
        raise ValueError("give exactly one of count and porosity")
    shape = tuple(int(n) for n in shape)
    rng = np.random.default_rng(seed)
    if count is None:
        grown = [n + 2 * radius for n in shape]
        count = round(-math.log(porosity) * math.prod(grown) / (4.0 / 3.0 * math.pi * radius**3))
        centres = rng.uniform(-radius, np.add(shape, radius), size=(count, 3))
    else:
        centres = rng.uniform(0, shape, size=(count, 3))
    img = np.ones(shape, dtype=np.uint8)
    axes = [np.arange(n) + 0.5 for n in shape]  # voxel centres
    r2 = radius * radius
    for c in centres:
        lo = [max(0, math.floor(c[a] - radius)) for a in range(3)]
        hi = [min(shape[a], math.floor(c[a] + radius) + 1) for a in range(3)]
        if any(l >= h for l, h in zip(lo, hi)):
            continue
        d2 = ((axes[0][lo[0]:hi[0], None, None] - c[0]) ** 2
              + (axes[1][None, lo[1]:hi[1], None] - c[1]) ** 2
              + (axes[2][None, None, lo[2]:hi[2]] - c[2]) ** 2)
        img[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]][d2 < r2] = 0
    return img


def medial_stand_in(img):
    """Balls without the medial stage, for driving the pore growing alone: radii from SciPy's
    distance map, balls on its local maxima (radius 1.5 or more), largest first, each hung
    under the first larger ball whose centre lies within that ball's radius.
    Returns the radii, the balls' linear voxel indices and their parents' positions."""
    from scipy import ndimage
    from scipy.spatial import cKDTree
    radius = ndimage.distance_transform_edt(img).astype(np.float32)
    peaks = (radius == ndimage.maximum_filter(radius, size=3)) & (radius >= 1.5)
    voxels = np.flatnonzero(peaks)
    voxels = voxels[np.argsort(-radius.ravel()[voxels], kind="stable")]
    centres = np.column_stack(np.unravel_index(voxels, img.shape)).astype(np.float64)
    r = radius.ravel()[voxels]
    parents = np.arange(len(voxels))
    near = cKDTree(centres).query_ball_point(centres, r=float(r.max()) if len(r) else 0.0)
    for b, cand in enumerate(near):
        for c in sorted(c for c in cand if c < b):
            if np.sqrt(((centres[c] - centres[b]) ** 2).sum()) < r[c]:
                parents[b] = c
                break
    return radius, voxels.astype(np.int64), parents.astype(np.int64)

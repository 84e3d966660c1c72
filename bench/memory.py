"""Peak memory of one extraction per image, set against the README's memory budget.

Each image is extracted in a child process of its own, whose high-water mark (VmHWM) is
the figure; the child also reports its resident size just before the call (the interpreter,
NumPy, the module and the image). The budget's fixed terms and the interpreter's own share
(the resident size before the call less the image) are taken off the peak, and the rest is
divided by the number of pores, which gives the per-pore term.

An image is NI NJ NK KIND POROSITY: KIND is `noise` (each voxel pore with the given
probability, independently, seed 1), `pack` (tools/samples.py sphere_pack, radius 8, seed 7,
the given porosity) or `one-solid` (every voxel pore but the middle one; POROSITY is ignored).

    python3 bench/memory.py                       # the README's thin images
    python3 bench/memory.py --image 16777216 1 1 noise 0.9 --image 256 256 256 pack 0.35
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import default_settings, progress_text_silenced, sphere_pack  # noqa: E402

# The budget's terms in bytes: per voxel of the padded volume, per image voxel, per pore voxel.
PER_PADDED, PER_IMAGE, PER_PORE_VOXEL = 8.0, 1.1, 37.0

LINE = 1 << 24
DEFAULT_IMAGES = [
    (LINE, 1, 1, "one-solid", 1.0),
    (LINE, 1, 1, "noise", 0.5),
    (LINE, 1, 1, "noise", 0.7),
    (LINE, 1, 1, "noise", 0.9),
    (1, 1, LINE, "noise", 0.9),
    (4096, 4096, 1, "noise", 0.5),
    (4096, 4096, 1, "noise", 0.9),
    (1, 4096, 4096, "noise", 0.9),
]


def make_image(ni, nj, nk, kind, porosity):
    shape = (ni, nj, nk)
    if kind == "noise":
        return (np.random.default_rng(1).random(shape, dtype=np.float32) < porosity).astype(np.uint8)
    if kind == "pack":
        return sphere_pack(shape, 8.0, seed=7, porosity=porosity)
    if kind == "one-solid":
        img = np.ones(shape, dtype=np.uint8)
        img.reshape(-1)[img.size // 2] = 0
        return img
    raise ValueError(f"unknown image kind {kind!r}")


def vm(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))


def child(ni, nj, nk, kind, porosity):
    import vardel_cpp
    img = make_image(ni, nj, nk, kind, porosity)
    before = vm("VmRSS")
    with progress_text_silenced():
        t0 = time.perf_counter()
        res = vardel_cpp.kestrove(ni, nj, nk, 1.0, img, default_settings(), 0)
        seconds = time.perf_counter() - t0
    pores = int(res["pn"]["node1"].split(maxsplit=1)[0])
    throats = int(res["pn"]["link1"].split(maxsplit=1)[0])
    print(f"@@ {vm('VmHWM')} {before} {int(img.sum())} {pores} {throats} {seconds}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", nargs=5, action="append", metavar=("NI", "NJ", "NK", "KIND", "POROSITY"))
    ap.add_argument("--child", nargs=5)
    args = ap.parse_args()
    if args.child:
        ni, nj, nk, kind, phi = args.child
        child(int(ni), int(nj), int(nk), kind, float(phi))
        return
    images = ([(int(a), int(b), int(c), k, float(p)) for a, b, c, k, p in args.image]
              if args.image else DEFAULT_IMAGES)
    print(f"{'image':>22} {'kind':>9} {'phi':>4} {'pores':>8} {'throats':>8} {'seconds':>7} {'peak GB':>7} "
          f"{'B/voxel':>7} {'before GB':>9} {'budget GB':>9} {'B/pore':>6}")
    for ni, nj, nk, kind, phi in images:
        out = subprocess.run([sys.executable, __file__, "--child", str(ni), str(nj), str(nk), kind, str(phi)],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        peak, before, pore_voxels, pores, throats, seconds = next(
            line.split()[1:] for line in out.splitlines() if line.startswith("@@"))
        peak, before, pore_voxels, pores = int(peak), int(before), int(pore_voxels), int(pores)
        n = ni * nj * nk
        padded = (ni + 2) * (nj + 2) * (nk + 2)
        fixed = PER_PADDED * padded + PER_IMAGE * n + PER_PORE_VOXEL * pore_voxels
        interpreter = before - n
        per_pore = (peak - interpreter - fixed) / pores if pores else float("nan")
        print(f"{f'{ni} x {nj} x {nk}':>22} {kind:>9} {phi:4.2f} {pores:8d} {int(throats):8d} {float(seconds):7.1f} "
              f"{peak / 1e9:7.2f} {peak / n:7.1f} {before / 1e9:9.2f} {fixed / 1e9:9.2f} {per_pore:6.0f}",
              flush=True)


if __name__ == "__main__":
    main()

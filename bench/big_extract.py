"""One large extraction in one process: time and peak memory.

Generates a Boolean model of overlapping solid spheres (Poisson centres, radius R) whose
expected porosity is the one asked for, slab by slab so the generator needs no more than
the image itself, then runs one extraction on all cores and reports the wall time and the
process's peak resident memory.

    python3 bench/big_extract.py [--n 1000] [--porosity 0.2] [--radius 12] [--threads 0]
"""
import argparse
import math
import os
import time

import numpy as np


def boolean_model(n, porosity, radius, seed=1):
    rng = np.random.default_rng(seed)
    count = int(round(-math.log(porosity) * n**3 / (4.0 / 3.0 * math.pi * radius**3)))
    # Centres may lie up to one radius outside the image, so the faces see the same density.
    lo, hi = -radius, n + radius
    count = int(count * ((hi - lo) / n) ** 3)
    centres = rng.uniform(lo, hi, size=(count, 3))
    centres = centres[np.argsort(centres[:, 0], kind="stable")]
    img = np.ones((n, n, n), dtype=np.uint8)
    r = int(math.ceil(radius))
    ax = np.arange(n, dtype=np.float32) + 0.5
    r2 = np.float32(radius * radius)
    for c in centres:
        i0, j0, k0 = (max(0, int(math.floor(c[a] - radius))) for a in range(3))
        i1, j1, k1 = (min(n, int(math.floor(c[a] + radius)) + 1) for a in range(3))
        if i0 >= i1 or j0 >= j1 or k0 >= k1:
            continue
        d2 = ((ax[i0:i1, None, None] - np.float32(c[0])) ** 2 + (ax[None, j0:j1, None] - np.float32(c[1])) ** 2
              + (ax[None, None, k0:k1] - np.float32(c[2])) ** 2)
        img[i0:i1, j0:j1, k0:k1][d2 < r2] = 0
    return img


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--porosity", type=float, default=0.2)
    ap.add_argument("--radius", type=float, default=12.0)
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    t0 = time.perf_counter()
    img = boolean_model(args.n, args.porosity, args.radius)
    t1 = time.perf_counter()
    print(f"image {args.n}^3 generated in {t1 - t0:.1f} s, porosity {img.mean():.4f}", flush=True)

    import vardel_cpp
    settings = dict.fromkeys(("nBP6", "minRp", "clipROutx", "clipROutyz", "midRf", "MSNoise", "lenNf",
                              "vmvRadRelNf", "nRSmoothing", "RCorsnf", "RCorsn", "write_Statoil",
                              "write_elements", "write_all", "output_path"))
    t2 = time.perf_counter()
    res = vardel_cpp.kestrove(args.n, args.n, args.n, 1e-6, img, settings, args.threads)
    t3 = time.perf_counter()
    with open("/proc/self/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))
    n_pores = int(res["pn"]["node1"].split(maxsplit=1)[0])
    n_throats = int(res["pn"]["link1"].split(maxsplit=1)[0])
    print(f"\nextraction: {t3 - t2:.1f} s on {args.threads or os.cpu_count()} threads, "
          f"{n_pores} pores, {n_throats} throats, peak RSS {hwm / 2**20:.2f} GiB "
          f"({hwm * 1024 / args.n**3:.1f} B/voxel, {hwm * 1024 / int(img.sum()):.1f} B/pore voxel)")


if __name__ == "__main__":
    main()

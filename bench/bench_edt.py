"""Distance transform on a random 256^3 image (porosity about 0.35) against SciPy's exact transform.

Run inside the root:  PYTHONPATH=build/root python3 bench/bench_edt.py [--size N] [--repeat R]
"""
import argparse
import time

import numpy as np
from scipy import ndimage

import vardel_testhooks as hooks


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--porosity", type=float, default=0.35)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    args = ap.parse_args()

    n = args.size
    img = (np.random.default_rng(7).random((n, n, n)) < args.porosity).astype(np.uint8)
    print(f"image {n}^3, porosity {img.mean():.3f}")

    t_scipy, ref = best_of(1, lambda: ndimage.distance_transform_edt(img) ** 2)
    print(f"scipy.ndimage.distance_transform_edt: {t_scipy:.3f} s")

    vol = hooks.BitVolume(img)
    t_one = None
    for threads in args.threads:
        hooks.destroy_pool()
        hooks.set_threads(threads)
        hooks.binary_edt3dsq(vol)  # creates the pool outside the timing
        t, out = best_of(args.repeat, lambda: hooks.binary_edt3dsq(vol))
        assert np.array_equal(out, ref.astype(np.float32)), "result differs from scipy"
        t_one = t_one or t
        print(f"edt, {threads} thread(s): {t:.3f} s   scipy/edt = {t_scipy / t:.1f}x"
              f"   speed-up over 1 thread = {t_one / t:.2f}")
    hooks.destroy_pool()


if __name__ == "__main__":
    main()

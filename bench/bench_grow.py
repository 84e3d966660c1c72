"""Time of the pore-growing schedule against its floor of 113 full-volume copies of VElems.

The balls come from the medial-surface stage itself, or with --stand-in from local maxima of
SciPy's distance map (quicker to set up). Usage (inside the root, from the repository top):
    PYTHONPATH=build/root python3 bench/bench_grow.py [--size 256] [--threads 1 2] [--repeats 9]
                                                      [--runs 1] [--stand-in]
"""
import argparse
import contextlib
import os
import sys
import time

import numpy as np

import vardel_testhooks as hooks

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import medial_stand_in, sphere_pack  # noqa: E402

COPIES = 113  # the snapshots the schedule takes at the least


@contextlib.contextmanager
def quiet_stdout():
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        hooks.flush()
        os.dup2(saved, 1)
        os.close(saved)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=256)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--repeats", type=int, default=9, help="memcpy timings, median taken")
    ap.add_argument("--runs", type=int, default=1, help="schedule runs per thread count, best taken")
    ap.add_argument("--stand-in", action="store_true", help="balls from SciPy's distance map")
    args = ap.parse_args()

    t0 = time.perf_counter()
    n = args.size
    img = sphere_pack((n, n, n), 8.0, seed=1, porosity=0.37)
    if args.stand_in:
        radius, voxels, parents = medial_stand_in(img)
        grow = lambda: hooks.grow_from_balls(img, radius, voxels, parents, 2, args.repeats)
        balls = f"{len(voxels)} stand-in balls, {int((parents == np.arange(len(parents))).sum())} roots"
    else:
        grow = lambda: hooks.grow_after_medial(img, 2, args.repeats)
        balls = "balls of the medial stage"
    print(f"image {n}^3: porosity {img.mean():.3f}, {balls}, VElems {(n + 2) ** 3 * 4 / 2 ** 20:.1f} MiB "
          f"(set up in {time.perf_counter() - t0:.1f} s)")
    print(f"{'threads':>7} {'schedule s':>11} {'memcpy ms':>10} {'113 memcpy s':>13} {'ratio':>6} "
          f"{'pool copy ms':>13}")
    reference = None
    for threads in args.threads:
        best = None
        for _ in range(args.runs):
            hooks.set_threads(threads)
            hooks.destroy_pool()
            with quiet_stdout():
                res = grow()
            hooks.destroy_pool()
            if best is None or res["schedule_s"] < best["schedule_s"]:
                best = res
        if reference is None:
            reference = best["VElems"]
        elif not np.array_equal(reference, best["VElems"]):
            print("VElems differs between thread counts", file=sys.stderr)
            return 1
        floor = COPIES * best["memcpy_s"]
        print(f"{threads:>7} {best['schedule_s']:>11.3f} {best['memcpy_s'] * 1e3:>10.2f} {floor:>13.3f} "
              f"{best['schedule_s'] / floor:>6.2f} {best['assign_voxel_s'] * 1e3:>13.2f}"
              + (f"   (medial stage {best['medial_s']:.1f} s, {best['iLastPore'] - 1} pores)" if "medial_s" in best else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

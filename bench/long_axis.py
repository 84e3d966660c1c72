"""What a very long axis does to the network: pores per run of pore voxels, and the
positions the texts write, by distance from the image's corner.

The image is a line one voxel thick along the axis asked for (k, j or i), of LENGTH voxels:
runs of RUN pore voxels, each followed by one solid voxel. Every run is the same, so on a
short line each run gets the same pores wherever it lies; the table shows, per octave of
distance, how many runs got one pore, two and so on. For a line along k it also shows the
fractions of the node1 x positions (in voxels), per decade of distance.

    python3 bench/long_axis.py --length 16777216 --run 30 --axis k
    python3 bench/long_axis.py --length 16777216 --run 200 --axis i
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import default_settings, progress_text_silenced  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--length", type=int, default=1 << 24)
    ap.add_argument("--run", type=int, default=30)
    ap.add_argument("--axis", choices=("i", "j", "k"), default="k")
    ap.add_argument("--dx", type=float, default=1e-6)
    args = ap.parse_args()
    n, run = args.length, args.run
    line = np.ones(n, dtype=np.uint8)
    line[run::run + 1] = 0
    shape = {"k": (1, 1, n), "j": (1, n, 1), "i": (n, 1, 1)}[args.axis]

    import vardel_cpp
    with progress_text_silenced():
        t0 = time.perf_counter()
        res = vardel_cpp.kestrove(*shape, args.dx, line.reshape(shape), default_settings(), 0)
        seconds = time.perf_counter() - t0
    print(f"line of {n} voxels along {args.axis}, runs of {run}: {seconds:.1f} s, "
          f"{res['pn']['node1'].split(maxsplit=1)[0]} pores")

    labels = res["VElems"][1:-1, 1:-1, 1:-1].reshape(-1)
    starts = np.arange(0, n - run + 1, run + 1)
    # Unassigned voxels (-1) are no pore.
    per_run = np.array([np.unique(labels[s:s + run][labels[s:s + run] >= 0]).size for s in starts])
    print("runs starting in        pores per run: number of runs")
    lo = 0
    while lo < n:
        hi = max(1 << 16, 2 * lo)
        sel = (starts >= lo) & (starts < hi)
        if sel.any():
            counts, tally = np.unique(per_run[sel], return_counts=True)
            print(f"  [{lo:>8}, {min(hi, n):>8})  " + "  ".join(f"{c}: {t}" for c, t in zip(counts, tally)))
        lo = hi

    if args.axis == "k":
        x = np.array([float(line.split()[1]) for line in res["pn"]["node1"].splitlines()[1:]]) / args.dx
        print("node1 x / dx from       fractions: number of pores; whole tens")
        for lo, hi in ((0, 1e5), (1e5, 1e6), (1e6, 1e7), (1e7, float(n))):
            sel = (x >= lo) & (x < hi)
            if sel.any():
                frac, tally = np.unique(np.round(x[sel] % 1.0, 2) % 1.0, return_counts=True)
                tens = int((np.round(x[sel], 2) % 10.0 == 0).sum())
                print(f"  [{lo:>8.0e}, {hi:>8.0e})  " + "  ".join(f"{f:.2f}: {t}" for f, t in zip(frac, tally))
                      + f"; {tens} of {int(sel.sum())}")


if __name__ == "__main__":
    main()

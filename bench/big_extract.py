"""One large extraction in one process: time and peak memory.

Generates a Boolean model of overlapping solid spheres (Poisson centres, radius R) whose
expected porosity is the one asked for (the generator needs no more than the image itself),
then runs one extraction on all cores and reports the wall time and the process's peak
resident memory.

    python3 bench/big_extract.py [--n 1000] [--porosity 0.2] [--radius 12] [--threads 0]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import default_settings, sphere_pack  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--porosity", type=float, default=0.2)
    ap.add_argument("--radius", type=float, default=12.0)
    ap.add_argument("--threads", type=int, default=0)
    args = ap.parse_args()
    t0 = time.perf_counter()
    img = sphere_pack((args.n,) * 3, args.radius, seed=1, porosity=args.porosity)
    t1 = time.perf_counter()
    print(f"image {args.n}^3 generated in {t1 - t0:.1f} s, porosity {img.mean():.4f}", flush=True)

    import vardel_cpp
    t2 = time.perf_counter()
    res = vardel_cpp.kestrove(args.n, args.n, args.n, 1e-6, img, default_settings(), args.threads)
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

"""One large extraction in one process: time and peak memory, beside SciPy's distance transform.

Generates the pore space of tools/samples.py's sphere_pack (a Boolean model of overlapping
solid spheres of radius R with the porosity asked for; the generator needs no more than the
image itself), then runs one extraction and reports the wall time, the process's peak
resident memory, and the ratio of the time to SciPy's distance transform of the same image
timed in the same run. SciPy's transform holds an int32 feature transform and float64
distances for every voxel, so it is timed block by block (blocks of at most --edt-block voxels
a side, their times summed) in a forked child, which also keeps its memory out of this
process's peak.

    python3 bench/big_extract.py [--n 1000] [--porosity 0.2] [--radius 12] [--seed 1]
                                 [--threads 0] [--edt-block 500]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import default_settings, sphere_pack  # noqa: E402


def scipy_edt_seconds(img, block):
    """Sum of the times of scipy.ndimage.distance_transform_edt over the image's blocks."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            import numpy as np
            from scipy import ndimage
            total = 0.0
            ni, nj, nk = img.shape
            for i in range(0, ni, block):
                for j in range(0, nj, block):
                    for k in range(0, nk, block):
                        sub = np.ascontiguousarray(img[i:i + block, j:j + block, k:k + block])
                        t0 = time.perf_counter()
                        ndimage.distance_transform_edt(sub)
                        total += time.perf_counter() - t0
                        del sub
            os.write(write_end, repr(total).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise RuntimeError(f"the SciPy timing child failed with status {status}")
    return float(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--porosity", type=float, default=0.2)
    ap.add_argument("--radius", type=float, default=12.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--edt-block", type=int, default=500)
    args = ap.parse_args()
    t0 = time.perf_counter()
    img = sphere_pack((args.n,) * 3, args.radius, seed=args.seed, porosity=args.porosity)
    t1 = time.perf_counter()
    print(f"image {args.n}^3 generated in {t1 - t0:.1f} s, porosity {img.mean():.4f}", flush=True)
    t_scipy = scipy_edt_seconds(img, args.edt_block)
    print(f"SciPy distance transform: {t_scipy:.1f} s (blocks of up to {args.edt_block}^3)", flush=True)

    import vardel_cpp
    t2 = time.perf_counter()
    res = vardel_cpp.kestrove(args.n, args.n, args.n, 1e-6, img, default_settings(), args.threads)
    t3 = time.perf_counter()
    with open("/proc/self/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))
    n_pores = int(res["pn"]["node1"].split(maxsplit=1)[0])
    n_throats = int(res["pn"]["link1"].split(maxsplit=1)[0])
    print(f"\nextraction: {t3 - t2:.1f} s on {args.threads or os.cpu_count()} threads "
          f"({(t3 - t2) / t_scipy:.2f} x SciPy's distance transform), "
          f"{n_pores} pores, {n_throats} throats, peak RSS {hwm / 2**20:.2f} GiB "
          f"({hwm * 1024 / args.n**3:.1f} B/voxel, {hwm * 1024 / int(img.sum()):.1f} B/pore voxel)")


if __name__ == "__main__":
    main()

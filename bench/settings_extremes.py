"""What extreme tuning values do: one small extraction per key and value.

The image is tools/samples.py's sphere_pack, 40^3 voxels, radius 4, seed 1, porosity 0.35.
For each value the table shows the pores, the throats, the largest pore volume and pore radius
of node2 (in voxels, dx = 1) and how many numbers of the texts are NAN or INF, or the error the
call raised.

    python3 bench/settings_extremes.py [--size 40] [--keys minRp clipROutx ...]
"""
import argparse
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import default_settings, progress_text_silenced, sphere_pack  # noqa: E402

TUNING = ("minRp", "clipROutx", "clipROutyz", "midRf", "MSNoise", "lenNf", "vmvRadRelNf", "RCorsnf", "RCorsn")
VALUES = (None, math.nan, math.inf, -math.inf, 1e18, -1e18, 1e19, -1e19, 1e20, -1e20, 1e38, -1e38, 1e39)


def outcome(vardel_cpp, img, settings):
    try:
        with progress_text_silenced():
            res = vardel_cpp.kestrove(*img.shape, 1.0, img, settings, 0)
    except Exception as e:  # noqa: BLE001 - the error is the result
        return f"{type(e).__name__}: {str(e)[:60]}"
    pn = res["pn"]
    words = pn["node1"].split() + pn["node2"].split() + pn["link1"].split() + pn["link2"].split()
    bad = sum(w in ("NAN", "-NAN", "INF", "-INF") for w in words)
    node2 = [line.split() for line in pn["node2"].splitlines()]
    volume = max((float(f[1]) for f in node2), default=0.0)
    radius = max((float(f[2]) for f in node2), default=0.0)
    return (f"{int(pn['node1'].split(maxsplit=1)[0]):6d} pores {int(pn['link1'].split(maxsplit=1)[0]):6d} throats"
            f"  largest volume {volume:9.3g} radius {radius:9.3g}  NAN/INF numbers {bad}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=40)
    ap.add_argument("--keys", nargs="+", default=list(TUNING))
    args = ap.parse_args()
    import vardel_cpp
    img = sphere_pack((args.size,) * 3, 4.0, seed=1, porosity=0.35)
    for key in args.keys:
        for value in VALUES:
            print(f"{key:12s} {value!s:>7}  {outcome(vardel_cpp, img, default_settings(**{key: value}))}",
                  flush=True)


if __name__ == "__main__":
    main()

"""Example extraction: a pore network from a synthetic sphere-pack image.

The image (80 x 90 x 100 voxels) is the pore space left between overlapping solid
spheres placed from a fixed seed, so every run extracts the same network. The four
Statoil files are written to OUT_DIR (default ./example_network) under the prefix
"sphere_pack", and a short summary is printed.

The extraction runs in a child process so that its progress text can be time-stamped
line by line; the stage times of the summary come from those stamps.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import default_settings, sphere_pack  # noqa: E402

SHAPE = (80, 90, 100)
# First progress line of each stage.
STAGES = [
    ("medial surface", " computing distance map"),
    ("pore elements", "Creating pore elements:"),
    ("throats", "looking for connections"),
    ("tables", "calcThroats:"),
]


def child(out_prefix, threads):
    import vardel_cpp
    img = sphere_pack(SHAPE, 6.0, seed=2026, porosity=0.35)
    settings = default_settings(write_Statoil=True, output_path=out_prefix)
    res = vardel_cpp.kestrove(*SHAPE, 1e-6, img, settings, threads)
    velems = res["VElems"][1:-1, 1:-1, 1:-1]
    sys.stdout.flush()
    # Summary facts for the parent, after the module's own progress text.
    os.write(1, (f"\n@@porosity {img.mean():.4f}\n"
                 f"@@unassigned {int(((velems == -1) & (img == 1)).sum())}\n").encode())


def summarise(out_prefix, lines, stamps, start, end):
    facts = dict(line[2:].split(" ", 1) for line in lines if line.startswith("@@"))
    with open(out_prefix + "_node1.dat") as f:
        node1 = f.read().splitlines()
    with open(out_prefix + "_link1.dat") as f:
        header = f.readline()
    n_throats = int(header) if header.strip() else 0
    n_pores = int(node1[0].split()[0]) if node1 else 0
    coordination = [int(line.split()[4]) for line in node1[1:]]
    mean_z = sum(coordination) / len(coordination) if coordination else 0.0

    print("\nSummary")
    print(f"  image            : {SHAPE[0]} x {SHAPE[1]} x {SHAPE[2]} voxels, porosity {float(facts['porosity']):.3f}")
    print(f"  pores            : {n_pores}")
    print(f"  throats          : {n_throats}")
    print(f"  mean coordination: {mean_z:.2f}")
    print(f"  unassigned pore voxels: {facts['unassigned']}")
    marks = [(name, stamps.get(name)) for name, _ in STAGES]
    known = [(n, t) for n, t in marks if t is not None]
    for idx, (name, t) in enumerate(known):
        t_next = known[idx + 1][1] if idx + 1 < len(known) else end
        print(f"  {name:17}: {t_next - t:7.2f} s")
    print(f"  {'whole call':17}: {end - start:7.2f} s (image generation included)")
    print(f"  files            : {out_prefix}_link1.dat, _link2.dat, _node1.dat, _node2.dat")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out_dir", nargs="?", default="example_network")
    ap.add_argument("--threads", type=int, default=0, help="worker threads (0: all cores)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    out_prefix = os.path.join(os.path.abspath(args.out_dir), "sphere_pack")
    if args.child:
        child(out_prefix, args.threads)
        return
    os.makedirs(args.out_dir, exist_ok=True)
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-u", __file__, args.out_dir, "--threads", str(args.threads),
                             "--child"], stdout=subprocess.PIPE, text=True, bufsize=1)
    lines, stamps = [], {}
    for line in proc.stdout:
        now = time.perf_counter()
        lines.append(line.rstrip("\n"))
        if not line.startswith("@@"):
            sys.stdout.write(line)
        for name, marker in STAGES:
            if name not in stamps and marker in line:
                stamps[name] = now
    if proc.wait() != 0:
        sys.exit(proc.returncode)
    summarise(out_prefix, lines, stamps, start, time.perf_counter())


if __name__ == "__main__":
    main()

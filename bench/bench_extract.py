"""Whole-extraction benchmark: wall time per stage and peak memory.

Runs each extraction in a child process and time-stamps its progress text as it arrives
(the module flushes at every stage boundary), so the stage times need no hooks in the
module. Also times, in the same run, scipy.ndimage.distance_transform_edt on the same image
and one memcpy of a VElems-sized buffer, so the figures read as ratios.

    python3 bench/bench_extract.py [--sizes 128 256 512] [--porosity 0.2 0.35] [--threads 1 2]
                                   [--plot stages.png]
"""
import argparse
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import default_settings, sphere_pack  # noqa: E402

# (stage, text that opens it); a stage ends where the next one opens.
MARKS = [
    ("distance map", " computing distance map"),
    ("radii", "  distance map computed"),
    ("smoothing", " smoothing R"),
    ("candidates", "LAST: maxrrr "),  # opens where the last smoothing line ends
    ("removal", " sorting... "),
    ("balls+hierarchy", " collecting maximal balls"),
    ("painting", "\nCreating pore elements:"),
    ("growing", " growing pores, ..  "),
    ("throats", "\nlooking for connections"),
    ("tables", "\ncalcThroats:"),
]


def child(path, threads):
    import vardel_cpp
    img = np.load(path)
    t0 = time.perf_counter()
    res = vardel_cpp.kestrove(*img.shape, 1e-6, img, default_settings(), threads)
    t1 = time.perf_counter()
    sys.stdout.flush()
    with open("/proc/self/status") as f:
        hwm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))
    os.write(1, f"\n@@call {t1 - t0}\n@@pores {res['pn']['node1'].split(maxsplit=1)[0]}\n@@peak {hwm}\n".encode())


def run_child(path, threads):
    proc = subprocess.Popen([sys.executable, __file__, "--child", path, str(threads)], stdout=subprocess.PIPE)
    chunks = []
    fd = proc.stdout.fileno()
    start = time.perf_counter()
    while True:
        data = os.read(fd, 1 << 16)
        if not data:
            break
        chunks.append((time.perf_counter() - start, data.decode(errors="replace")))
    # The child's own high-water mark: rusage would also count the parent's pages before exec.
    _, status = os.waitpid(proc.pid, 0)
    if status != 0:
        raise RuntimeError(f"extraction failed with status {status}")
    text, offsets, pos = "", [], 0
    for t, c in chunks:
        offsets.append((pos, t))
        text += c
        pos += len(c)

    def time_at(index):
        at = 0.0
        for p, t in offsets:
            if p <= index:
                at = t
        return at

    opens = []
    search_from = 0
    for mark in MARKS:
        name, needle = mark[0], mark[1]
        if needle.startswith("LAST:"):
            idx = text.rfind(needle[5:])
            idx = text.find("\n", idx) + 1 if idx >= 0 else -1
        else:
            idx = text.find(needle, search_from)
        if idx < 0:
            opens.append((name, None))
            continue
        search_from = idx
        opens.append((name, time_at(idx)))
    end = time_at(text.find("\n@@call"))
    stages = {}
    known = [(n, t) for n, t in opens if t is not None]
    for i, (name, t) in enumerate(known):
        stages[name] = (known[i + 1][1] if i + 1 < len(known) else end) - t
    facts = dict(line[2:].split(" ", 1) for line in text.splitlines() if line.startswith("@@"))
    return stages, float(facts["call"]), int(facts["pores"]), int(facts["peak"])


def reference_times(img):
    from scipy import ndimage
    t0 = time.perf_counter()
    ndimage.distance_transform_edt(img)
    t_scipy = time.perf_counter() - t0
    a = np.empty(tuple(n + 2 for n in img.shape), dtype=np.int32)
    a.fill(1)
    b = np.empty_like(a)
    best = min(_time(lambda: np.copyto(b, a)) for _ in range(3))
    return t_scipy, best


def _time(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[128, 256, 512])
    ap.add_argument("--porosity", type=float, nargs="+", default=[0.2, 0.35])
    ap.add_argument("--threads", type=int, nargs="+", default=None)
    ap.add_argument("--radius", type=float, default=8.0, help="solid sphere radius in voxels")
    ap.add_argument("--plot", default=None)
    ap.add_argument("--child", nargs=2)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    threads = args.threads or sorted({1, 2, os.cpu_count() or 1})
    rows = []
    tmp = f"/tmp/vardel_bench_{os.getpid()}.npy"
    try:
        for n in args.sizes:
            for phi in args.porosity:
                img = sphere_pack((n, n, n), args.radius, seed=7, porosity=phi)
                np.save(tmp, img)
                t_scipy, t_copy = reference_times(img)
                for th in threads:
                    stages, call, pores, rss = run_child(tmp, th)
                    rows.append((n, phi, th, stages, call, pores, rss, t_scipy, t_copy, int(img.sum())))
                    print_row(rows[-1])
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
    if args.plot:
        plot(rows, args.plot)


def print_row(r):
    n, phi, th, stages, call, pores, rss, t_scipy, t_copy, nporevox = r
    if not hasattr(print_row, "done"):
        print_row.done = True
        print(f"{'size':>5} {'phi':>5} {'thr':>3} " + " ".join(f"{m[0][:10]:>10}" for m in MARKS)
              + f" {'call':>8} {'pores':>8} {'peakMiB':>8} {'B/vox':>6} {'scipyEDT':>8} {'call/EDT':>8} {'memcpy':>8}")
    cells = " ".join(f"{stages.get(m[0], float('nan')):10.3f}" for m in MARKS)
    print(f"{n:5d} {phi:5.2f} {th:3d} {cells} {call:8.2f} {pores:8d} {rss / 2**20:8.0f} "
          f"{rss / n**3:6.1f} {t_scipy:8.3f} {call / t_scipy:8.2f} {t_copy:8.4f}", flush=True)


def plot(rows, path):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(8, 5))
    for th in sorted({r[2] for r in rows}):
        for m in MARKS:
            pts = [(r[0] ** 3, r[3].get(m[0])) for r in rows if r[2] == th and r[3].get(m[0])]
            if pts:
                ax.loglog(*zip(*pts), marker="o", label=f"{m[0]} ({th} thr)")
    ax.set_xlabel("voxels")
    ax.set_ylabel("seconds")
    ax.legend(fontsize=6)
    fig.savefig(path, dpi=120)


if __name__ == "__main__":
    main()

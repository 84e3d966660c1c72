"""Thread overhead of one call: a small image extracted with many threads.

On a 12x12x12 image the work itself takes milliseconds, so the time of a call is what its
threads cost: starting the worker pool, handing every parallel pass to it and waiting, and
ending the pool. Each thread count runs in a child process of its own (a fresh interpreter,
the module's import not timed); the figures are the wall time of the call (the best, median
and worst of the repeats), the time per thread above the smallest count, and for the call of
median time the CPU time of all the process's threads and the times they went to sleep per
thread (voluntary context switches: every wake-up of a waiting worker ends in one), which
depend less on what else runs on the machine than the wall time does.

With --limit N the benchmark also times a call that cannot start its threads: the child
lowers its RLIMIT_NPROC to room for N more threads and asks for --limit-threads threads
(5,000 by default); the call must end the threads it started and raise MemoryError. Needs
root, since the child then acts as another user (root is not held to RLIMIT_NPROC).

    python3 bench/threads.py [--threads 8 500 1000 2000] [--repeat 3] [--limit 500]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from samples import default_settings, progress_text_silenced, sphere_pack  # noqa: E402

SIDE = 12


def image():
    return sphere_pack((SIDE,) * 3, 3, seed=1, porosity=0.4)


def child_call(threads):
    import vardel_cpp
    img = image()
    with progress_text_silenced():
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        vardel_cpp.kestrove(SIDE, SIDE, SIDE, 1.0, img, default_settings(), threads)
        t1 = time.perf_counter()
        r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime
    print(f"@@{t1 - t0}\n@@{cpu}\n@@{r1.ru_nvcsw - r0.ru_nvcsw}")


def child_limited(room, threads):
    import vardel_cpp
    img = image()
    base = len(os.listdir("/proc/self/task"))
    resource.setrlimit(resource.RLIMIT_NPROC, (base + room, base + room))
    os.setgid(65534)
    os.setuid(65534)
    with progress_text_silenced():
        t0 = time.perf_counter()
        try:
            vardel_cpp.kestrove(SIDE, SIDE, SIDE, 1.0, img, default_settings(), threads)
            outcome = "returned"
        except MemoryError as e:
            outcome = f"MemoryError: {e}"
        t1 = time.perf_counter()
    left = len(os.listdir("/proc/self/task")) - base
    print(f"@@{t1 - t0}\n@@{outcome}\n@@{left}")


def in_child(*args):
    out = subprocess.run([sys.executable, __file__, "--child", *map(str, args)], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return [line[2:] for line in out.splitlines() if line.startswith("@@")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, nargs="+", default=[8, 500, 1000, 2000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--limit", type=int, default=0, help="also time a failing start with room for LIMIT threads")
    ap.add_argument("--limit-threads", type=int, default=5000)
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        if a.child[0] == "limited":
            child_limited(int(a.child[1]), int(a.child[2]))
        else:
            child_call(int(a.child[0]))
        return

    print(f"image {SIDE}^3, sphere_pack radius 3, seed 1, porosity 0.4; {a.repeat} calls per count, "
          "each in a fresh process")
    print(f"{'threads':>8} {'best s':>9} {'median s':>9} {'worst s':>9} {'CPU s':>9} {'sleeps/thread':>14}")
    rows = []
    for n in a.threads:
        runs = sorted([float(x) for x in in_child(n)] for _ in range(a.repeat))
        wall = [r[0] for r in runs]
        mid = runs[len(runs) // 2]
        rows.append((n, wall[0]))
        print(f"{n:8d} {wall[0]:9.3f} {statistics.median(wall):9.3f} {wall[-1]:9.3f} {mid[1]:9.3f} "
              f"{mid[2] / n:14.1f}", flush=True)
    # The overhead per thread above the smallest count, from the best times: constant where it
    # grows linearly.
    n0, t0 = rows[0][:2]
    for n, best in rows[1:]:
        print(f"{n:8d} threads: {1e3 * (best - t0) / (n - n0):.3f} ms per thread above {n0}")
    if a.limit:
        if os.geteuid() != 0:
            sys.exit("--limit needs root: the child acts as another user to be held to RLIMIT_NPROC")
        seconds, outcome, left = in_child("limited", a.limit, a.limit_threads)
        print(f"{a.limit_threads} threads with room for {a.limit}: {float(seconds):.3f} s, {outcome}, "
              f"{left} threads left")


if __name__ == "__main__":
    main()

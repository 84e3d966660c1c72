"""Many calls in one process: memory stays flat, and failed calls leave nothing behind."""
import ctypes
import os
import re

import numpy as np
import pytest
import vardel_cpp

from conftest import default_settings, sanitizer, sphere_pack, thread_count

SHAPE = (64, 64, 64)


@pytest.fixture(scope="module")
def image():
    return sphere_pack(SHAPE, 12.0, 100, seed=5)


def call(img, settings=None, threads=2):
    return vardel_cpp.kestrove(*SHAPE, 1.0, img, default_settings() if settings is None else settings, threads)


def without(key):
    s = default_settings()
    del s[key]
    return s


# Each fails at a different depth; the last one after the medial stage, which leaves its pool alive.
FAILURES = [
    (KeyError, lambda img: call(img, without("RCorsn"), threads=3)),
    (RuntimeError, lambda img: call(img, default_settings(nRSmoothing="two"), threads=3)),
    (ValueError, lambda img: call(img[:, :, :32], threads=3)),
    (ValueError, lambda img: call(np.zeros_like(img), threads=3)),
    (ValueError, lambda img: call(img, default_settings(nBP6=3), threads=3)),
]


def resident_bytes():
    # Hand free heap pages back first, or a leak could hide in memory freed by earlier calls.
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def draws_shape_factors(out):
    # Throats below the allowed shape factor get random values that continue from call to call.
    m = re.search(r"belowAllowedG (\S+)%", out)
    return m is not None and float(m.group(1)) > 0


def test_hundred_calls_keep_memory_flat_and_failures_leave_no_trace(image, capfd):
    ref = call(image)  # also ends a pool that an earlier failed call left alive
    threads = thread_count()
    compare_texts = not draws_shape_factors(capfd.readouterr().out)
    resident = []
    for n in range(50):
        error, fail = FAILURES[n % len(FAILURES)]
        with pytest.raises(error):
            fail(image)
        res = call(image)
        assert np.array_equal(res["VElems"], ref["VElems"]), f"round {n}, after a {error.__name__}"
        if compare_texts:
            assert res["pn"] == ref["pn"], f"round {n}, after a {error.__name__}"
        capfd.readouterr()
        resident.append(resident_bytes())
    # Every successful call ends its pool, also one that a failed call left alive.
    assert thread_count() == threads
    # The sanitizers' allocators hold freed memory back, so resident size says nothing there.
    if sanitizer() is None:
        warm = resident[4]
        assert max(resident[5:]) - warm < 1 << 20, [r - warm for r in resident]

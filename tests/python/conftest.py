import os
import sys

import numpy as np

# The images and settings shared with the benchmarks and the example.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from samples import default_settings, medial_stand_in, sphere_pack  # noqa: E402,F401

import pytest  # noqa: E402
import vardel_cpp  # noqa: E402


def sanitizer():
    """"address" or "thread" when this process runs under that sanitizer's runtime, else None."""
    with open("/proc/self/maps") as f:
        maps = f.read()
    for name, runtime in (("address", "libasan.so"), ("thread", "libtsan.so")):
        if runtime in maps:
            return name
    return None


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def no_pool():
    """Starts a test with no worker pool alive, whatever an earlier test (of the internals, which
    may leave one) left: every call ends its pool on its way out."""
    img = np.zeros((3, 3, 3), np.uint8)
    img[1, 1, 1] = 1
    vardel_cpp.kestrove(3, 3, 3, 1.0, img, default_settings(), 1)

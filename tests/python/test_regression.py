"""Whole extractions of fixed images against stored digests.

Any change of a single label, digit or character of the output changes a digest. The digests
were taken from this implementation; they guard the work on speed, which must not change
any output bit. Each case runs in a fresh process, since the shape-factor draws continue from
call to call within a process.
"""
import hashlib
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(__file__)

CHILD = r"""
import hashlib, json, sys
import numpy as np
sys.path.insert(0, {here!r})
from conftest import default_settings, sphere_pack
import vardel_cpp
shape, radius, count, seed, nbp6, threads = {case!r}
img = sphere_pack(shape, radius, count, seed)
res = vardel_cpp.kestrove(*shape, 2.5e-6, img, default_settings(nBP6=nbp6), threads)
out = {{"VElems": hashlib.sha256(res["VElems"].tobytes()).hexdigest()[:16]}}
for k, v in res["pn"].items():
    out[k] = hashlib.sha256(v.encode()).hexdigest()[:16]
print("@@" + json.dumps(out))
"""

CASES = {
    "pack-nbp6-2": (((40, 44, 48), 5.0, 120, 1), 2),
    "pack-nbp6-6": (((36, 30, 42), 4.0, 160, 2), 6),
}

DIGESTS = {
    "pack-nbp6-2": {"VElems": "4641a07cd551b173", "link1": "fbeb49a70e0323f9", "link2": "3ee9d7be85ef5256",
                    "node1": "530780b0c8f0b7ed", "node2": "028f03e95d68c198"},
    "pack-nbp6-6": {"VElems": "fb195a4d5a7d4289", "link1": "1a1bf2de0a1356ec", "link2": "c7a358f31d01ab82",
                    "node1": "db1632d4f635886c", "node2": "15ac1881f4eebbdc"},
}


def digests(case, threads):
    (shape, radius, count, seed), nbp6 = CASES[case]
    code = CHILD.format(here=HERE, case=(shape, radius, count, seed, nbp6, threads))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return json.loads(out.rsplit("@@", 1)[1])


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("threads", [1, 3])
def test_outputs_unchanged(case, threads):
    assert digests(case, threads) == DIGESTS[case]

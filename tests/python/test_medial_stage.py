import re

import numpy as np
import pytest
import vardel_testhooks as hooks

from conftest import sphere_pack

THREADS = (1, 2, 8)

# The average radius is summed per block in completion order: its last digits may vary.
AVERAGE = re.compile(r"(  average distance map = )\S+")


def run(img, threads, **settings):
    res = hooks.medial_stage(np.ascontiguousarray(img, dtype=np.uint8), settings, threads)
    res["text"] = res["text"].decode()
    return res


def check_invariants(res):
    R, parent = res["R"], res["parent"]
    n = len(R)
    assert res["nBalls"] == n
    assert np.all(R[:-1] >= R[1:]), "balls not ordered by non-increasing R"

    # Every ball's voxel points back to it, and no other voxel holds a ball.
    ball_voxel, voxel_ball = res["ball_voxel"], res["voxel_ball"]
    assert np.all(ball_voxel >= 0)
    assert np.array_equal(voxel_ball[ball_voxel], np.arange(n))
    assert np.count_nonzero(voxel_ball != -1) == n
    assert len(np.unique(ball_voxel)) == n

    # Centres stay within their voxel (refined by at most 0.49 per axis).
    ijk = res["voxels"][ball_voxel].astype(np.float32) + np.float32(0.5)
    assert np.all(np.abs(res["centre"] - ijk) <= np.float32(0.49) + 1e-6)

    # The parent links form a forest: every chain reaches a root within n steps.
    assert np.all((parent >= 0) & (parent < n))
    roots = np.arange(n)
    for _ in range(n):
        nxt = parent[roots]
        if np.array_equal(nxt, roots):
            break
        roots = nxt
    assert np.array_equal(parent[roots], roots), "parent links contain a cycle"
    return roots


IMAGES = [
    pytest.param((24, 20, 22), 3.5, 60, 1, {}, id="packed_spheres"),
    pytest.param((16, 30, 18), 5.0, 25, 7, {}, id="wide_pores"),
    pytest.param((20, 20, 20), 2.5, 120, 3, {"nBP6": 6, "nRSmoothing": 0}, id="no_smoothing_nBP6_6"),
    pytest.param((12, 14, 1), 2.0, 10, 5, {}, id="one_layer"),
]


@pytest.mark.parametrize("shape, radius, count, seed, settings", IMAGES)
def test_stage_invariants_and_thread_independence(shape, radius, count, seed, settings):
    img = sphere_pack(shape, radius, count, seed)
    runs = {t: run(img, t, **settings) for t in THREADS}
    reference = runs[1]
    assert len(reference["R"]) > 1
    check_invariants(reference)
    for t in THREADS[1:]:
        res = runs[t]
        check_invariants(res)
        assert AVERAGE.sub(r"\1#", res["text"]) == AVERAGE.sub(r"\1#", reference["text"]), f"{t} threads"
        for key in ("R", "centre", "parent", "ball_voxel"):
            assert np.array_equal(res[key], reference[key]), f"{key} differs with {t} threads"


def test_stage_messages_in_order():
    img = sphere_pack((20, 18, 16), 3.0, 50, 11)
    res = run(img, 2)
    text, n = res["text"], len(res["R"])
    marks = [
        "\n  number of potential maximal spheres: ",
        " sorting... ",
        " remove included balls:",
        "\r  removed = ",
        f" collecting maximal balls out of {n}\n",
        f"  number of maximal balls: {n}\n",
        "moveUphill done\n",
        "moveUphillp1 done\n",
        " creating ball hierarchy:\r   ball: 0",
        f"\r   ball: {n}\n",
    ]
    at = 0
    for m in marks:
        found = text.find(m, at)
        assert found >= 0, f"{m!r} missing after position {at}"
        at = found + len(m)
    assert text.endswith(f"\r   ball: {n}\n")


def test_no_candidate_survives():
    img = sphere_pack((10, 10, 10), 3.0, 12, 2)
    res = run(img, 2, minRp=100.0)
    assert len(res["R"]) == 0
    assert res["text"].endswith(
        "\n  number of potential maximal spheres: 0\n"
        " sorting... 0 balls\n"
        " remove included balls:\r  removed = 0 remained = 0 balls\n"
        " collecting maximal balls out of 0\n"
        "  number of maximal balls: 0\n"
        "moveUphill done\n"
        "moveUphillp1 done\n"
        " creating ball hierarchy:\r   ball: 0\n"
    )

import re

import numpy as np
import pytest
import vardel_testhooks as hooks

from conftest import default_settings, sphere_pack

THREADS = (1, 2, 8)

# The average radius is summed per block in completion order: its last digits may vary.
AVERAGE = re.compile(r"(  average distance map = )\S+")


def noise_pores(shape, porosity, seed):
    """Pore space above a quantile of smoothed white noise: many small pores, cheap to make."""
    rng = np.random.default_rng(seed)
    freq = np.meshgrid(*[np.fft.fftfreq(n) for n in shape], indexing="ij")
    damp = np.exp(-200.0 * sum(f * f for f in freq))
    field = np.real(np.fft.ifftn(np.fft.fftn(rng.standard_normal(shape)) * damp))
    return (field > np.quantile(field, 1.0 - porosity)).astype(np.uint8)


def run(img, threads, **settings):
    res = hooks.medial_stage(np.ascontiguousarray(img, dtype=np.uint8), default_settings(**settings), threads)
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
    assert np.all(np.abs(res["centre"] - ijk) <= 0.49 + 1e-4)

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


CANDIDATES = re.compile(r"number of potential maximal spheres: (\d+)")

# name: (image maker, settings, more than 65,536 candidates so the candidate sort runs on threads of its own)
CASES = {
    "packed_spheres": (lambda: sphere_pack((24, 20, 22), 3.5, 60, 1), {}, False),
    "wide_pores": (lambda: sphere_pack((16, 30, 18), 5.0, 25, 7), {}, False),
    "no_smoothing_nBP6_6": (lambda: sphere_pack((20, 20, 20), 2.5, 120, 3), {"nBP6": 6, "nRSmoothing": 0}, False),
    "one_layer": (lambda: sphere_pack((12, 14, 1), 2.0, 10, 5), {}, False),
    "large_noise_field": (lambda: noise_pores((120, 120, 120), 0.5, 4), {}, True),
}


@pytest.mark.parametrize("name", CASES)
def test_stage_invariants_and_thread_independence(name):
    make, settings, parallel_sort = CASES[name]
    img = make()
    runs = {t: run(img, t, **settings) for t in THREADS}
    reference = runs[1]
    assert len(reference["R"]) > 1
    assert (int(CANDIDATES.search(reference["text"]).group(1)) > 65536) == parallel_sort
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

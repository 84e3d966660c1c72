"""End-to-end checks of the four network texts on random pore images."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import vardel_cpp

from conftest import default_settings, sphere_pack

# ("spheres", shape, sphere radius, sphere count, seed) or ("noise", shape, pore fraction, seed)
IMAGES = [
    ("spheres", (16, 18, 20), 3.0, 30, 1),
    ("spheres", (12, 26, 22), 2.5, 60, 23),
    ("spheres", (40, 40, 40), 2.0, 900, 4),
    ("noise", (20, 22, 24), 0.6, 3),
]
IDS = ["-".join(str(x) for x in (c[0], c[-1])) for c in IMAGES]


def make_image(recipe):
    kind, shape = recipe[0], tuple(recipe[1])
    if kind == "spheres":
        _, _, radius, count, seed = recipe
        return shape, sphere_pack(shape, radius, count, seed)
    _, _, fraction, seed = recipe
    return shape, (np.random.default_rng(seed).random(shape) < fraction).astype(np.uint8)

LINK1 = "{:6d} {:6d} {:6d} {:.6E} {:.6E} {:.6E}"
LINK2 = "{:6d} {:6d} {:6d} {:.6E} {:.6E} {:.6E} {:.6E} {:.6E}"
NODE1_HEAD = "{:6d} {:.6E} {:.6E} {:.6E}"
NODE2 = "{:6d} {:.6E} {:.6E} {:.6E} {:.6E}"


def extract(image, nbp6=2, dx=1.0, threads=2):
    shape, img = make_image(image)
    res = vardel_cpp.kestrove(*shape, dx, img, default_settings(nBP6=nbp6), threads)
    return img, res


def fields(line, n_int):
    parts = line.split()
    return [int(p) for p in parts[:n_int]] + [float(p) for p in parts[n_int:]]


def reformat(fmt, values):
    return fmt.format(*values)


def parse(pn):
    """Every line, parsed and checked against its exact format."""
    for name, text in pn.items():
        assert text == "" or text.endswith("\n"), name
    link1 = pn["link1"].splitlines()
    link2 = pn["link2"].splitlines()
    node1 = pn["node1"].splitlines()
    node2 = pn["node2"].splitlines()

    assert link1[0] == "{:6d}".format(int(link1[0]))
    n_throats = int(link1[0])
    throats = []
    for line in link1[1:]:
        v = fields(line, 3)
        assert len(v) == 6 and line == reformat(LINK1, v), line
        throats.append(v)
    lengths = []
    for line in link2:
        v = fields(line, 3)
        assert len(v) == 8 and line == reformat(LINK2, v), line
        assert v[7] == 0.0
        lengths.append(v)

    head = fields(node1[0], 1)
    assert len(head) == 4 and node1[0] == reformat(NODE1_HEAD, head)
    n_pores = head[0]
    pores = []
    for line in node1[1:]:
        parts = line.split()
        cn = int(parts[4])
        assert len(parts) == 5 + 2 * cn + 2, line
        num = int(parts[0])
        xyz = [float(p) for p in parts[1:4]]
        nbrs = [int(p) for p in parts[5:5 + cn]]
        flags = [int(p) for p in parts[5 + cn:7 + cn]]
        ts = [int(p) for p in parts[7 + cn:]]
        expected = "{:6d} {:.6E} {:.6E} {:.6E} {:3d}".format(num, *xyz, cn)
        expected += "".join(" {:5d}".format(x) for x in nbrs + flags + ts)
        assert line == expected, line
        pores.append((num, nbrs, flags, ts))
    volumes = []
    for line in node2:
        v = fields(line, 1)
        assert len(v) == 5 and line == reformat(NODE2, v), line
        assert v[4] == 0.0
        volumes.append(v)
    return n_throats, throats, lengths, n_pores, pores, volumes


def network_or_skip(res):
    parsed = parse(res["pn"])
    if parsed[3] == 0:
        pytest.skip("the extraction made no pores")
    return parsed


@pytest.mark.parametrize("nbp6", [2, 6])
@pytest.mark.parametrize("image", IMAGES, ids=IDS)
def test_numbering_and_cross_references(image, nbp6):
    _, res = extract(image, nbp6=nbp6, dx=2.5e-6)
    n_throats, throats, lengths, n_pores, pores, volumes = network_or_skip(res)

    assert [t[0] for t in throats] == list(range(1, n_throats + 1))
    assert [t[:3] for t in lengths] == [t[:3] for t in throats]
    assert [p[0] for p in pores] == list(range(1, n_pores + 1))
    assert [v[0] for v in volumes] == list(range(1, n_pores + 1))
    # Sorted by (pore1, pore2), each pair once; only pore1 can be the inlet (-1) or outlet (0).
    pairs = [(t[1], t[2]) for t in throats]
    assert pairs == sorted(set(pairs))
    for a, b in pairs:
        assert -1 <= a < b <= n_pores and b >= 1

    lists = {num: (nbrs, flags, ts) for num, nbrs, flags, ts in pores}
    for number, a, b in (t[:3] for t in throats):
        for own, other in ((a, b), (b, a)):
            if own < 1:
                continue
            nbrs, _, ts = lists[own]
            assert number in ts, (number, own)
            assert nbrs[ts.index(number)] == other
    for num, (nbrs, flags, ts) in lists.items():
        assert len(set(ts)) == len(ts)
        for nbr, t in zip(nbrs, ts):
            assert sorted(throats[t - 1][1:3]) == sorted((num, nbr))
        assert flags == [int(-1 in nbrs), int(0 in nbrs)]
    if nbp6 == 6:
        # the four side pores never touch the inlet or the outlet
        for num in range(1, 5):
            assert lists[num][1] == [0, 0]


@pytest.mark.parametrize("image", IMAGES, ids=IDS)
def test_volumes_account_for_the_pore_voxels(image):
    img, res = extract(image, nbp6=2, dx=1.0)
    n_throats, throats, lengths, n_pores, pores, volumes = network_or_skip(res)

    velems = res["VElems"][1:-1, 1:-1, 1:-1]
    pore_voxels = int(img.sum())
    assigned = int((velems >= 2).sum())
    assert int(((velems >= 2) & (img == 0)).sum()) == 0
    counts = np.bincount(velems[velems >= 2].ravel(), minlength=n_pores + 2)
    empty_pores = int((counts[2:] == 0).sum())

    total = sum(v[1] for v in volumes) + sum(t[6] for t in lengths)
    assert total == int(total)
    # A pore with no voxels is split as one; every other voxel goes to its pore or its throats,
    # less one truncation for each pore and for each share a throat receives.
    truncations = n_pores + sum(len(ts) for _, _, _, ts in pores)
    assert total <= assigned + empty_pores
    assert total > assigned - truncations
    assert assigned <= pore_voxels


def extraction_in_fresh_process(image, threads):
    code = (
        "import json, sys, vardel_cpp\n"
        "from conftest import default_settings\n"
        "from test_texts import make_image\n"
        "shape, img = make_image(json.loads(sys.argv[1]))\n"
        "res = vardel_cpp.kestrove(*shape, 1e-6, img, default_settings(), int(sys.argv[2]))\n"
        "sys.stdout.flush()\n"
        "print('\\n@@TEXTS@@' + json.dumps(res['pn']))\n"
    )
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH", "")) if p)
    out = subprocess.run([sys.executable, "-c", code, json.dumps(image), str(threads)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.rsplit("@@TEXTS@@", 1)[1])


@pytest.mark.parametrize("image", IMAGES, ids=IDS)
def test_texts_do_not_depend_on_the_thread_count(image):
    runs = [extraction_in_fresh_process(image, n) for n in (1, 2, 8)]
    if parse(runs[0])[3] == 0:
        pytest.skip("the extraction made no pores")
    assert runs[1] == runs[0]
    assert runs[2] == runs[0]


@pytest.mark.parametrize("nbp6", [2, 6])
@pytest.mark.parametrize("image", IMAGES, ids=IDS)
def test_labels_side_nodes_and_face_volumes(image, nbp6):
    """What users read in the README: label p of VElems is node p - 1; with nBP6 6 the side nodes
    (labels 2 to 5 on the j and i border planes) sit outside the box in the middle of their faces,
    and their node2 volumes and the rest of the face counts in their throats are no pore space."""
    img, res = extract(image, nbp6=nbp6, dx=1.0)
    n_throats, throats, lengths, n_pores, pores, volumes = network_or_skip(res)
    ni, nj, nk = img.shape
    velems = res["VElems"]
    position = {int(line.split()[0]): [float(x) for x in line.split()[1:4]]
                for line in res["pn"]["node1"].splitlines()[1:]}
    n_sides = 4 if nbp6 == 6 else 0
    for num in range(n_sides + 1, n_pores + 1):
        x, y, z = position[num]
        assert velems[int(z) + 1, int(y) + 1, int(x) + 1] == num + 1, num

    faces = 0
    if nbp6 == 6:
        x, y, z = nk // 2 + 0.5, nj // 2 + 0.5, ni // 2 + 0.5
        assert position[1] == [x, -0.5, z] and position[2] == [x, nj + 1.5, z]
        assert position[3] == [x, y, -0.5] and position[4] == [x, y, ni + 1.5]
        for label, plane in ((2, velems[1:-1, 0, 1:-1]), (3, velems[1:-1, -1, 1:-1]),
                             (4, velems[0, 1:-1, 1:-1]), (5, velems[-1, 1:-1, 1:-1])):
            assert (plane == label).all(), label
        faces = 2 * ni * nk + 2 * nj * nk - sum(v[1] for v in volumes[:n_sides])

    # As with nBP6 2 above: the pore voxels, each split rounded down, once the faces are taken off.
    first_label = n_sides + 2
    interior = velems[1:-1, 1:-1, 1:-1]
    assigned = int((interior >= first_label).sum())
    counts = np.bincount(interior[interior >= first_label].ravel(), minlength=n_pores + 2)
    empty_pores = int((counts[first_label:] == 0).sum())
    total = sum(v[1] for v in volumes[n_sides:]) + sum(t[6] for t in lengths) - faces
    truncations = n_pores + sum(len(ts) for _, _, _, ts in pores)
    assert assigned - truncations < total <= assigned + empty_pores

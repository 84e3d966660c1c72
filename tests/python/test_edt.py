import numpy as np
import pytest
from scipy import ndimage

import vardel_testhooks as hooks


@pytest.fixture(autouse=True)
def fresh_pool():
    yield
    hooks.destroy_pool()
    hooks.set_threads(1)


def random_mask(shape, porosity, seed):
    img = (np.random.default_rng(seed).random(shape) < porosity).astype(np.uint8)
    img.flat[0] = 0  # at least one background voxel, so every distance is finite
    return img


def scipy_sq(img):
    # The squares of exact distances are whole numbers; rint drops the sqrt round trip.
    return np.rint(ndimage.distance_transform_edt(img) ** 2).astype(np.float32)


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize(
    "shape, porosity",
    [
        ((5, 7, 9), 0.5),
        ((23, 19, 37), 0.8),
        ((40, 33, 35), 0.97),
        ((64, 3, 70), 0.9),
        ((1, 13, 17), 0.85),
        ((11, 1, 6), 0.7),
        ((8, 9, 1), 0.9),
        ((1, 1, 60), 0.9),
        ((60, 1, 1), 0.9),
        ((1, 30, 1), 0.6),
        ((1, 1, 1), 0.0),
    ],
)
def test_equals_scipy(shape, porosity, threads):
    hooks.set_threads(threads)
    img = random_mask(shape, porosity, seed=sum(shape))
    out = hooks.binary_edt3dsq(img)
    assert out.dtype == np.float32 and out.shape == shape
    np.testing.assert_array_equal(out, scipy_sq(img))


@pytest.mark.parametrize("shape", [(9, 12, 14), (1, 5, 21), (17, 1, 1)])
def test_background_border_is_a_layer_of_background(shape):
    img = random_mask(shape, 0.9, seed=3)
    img.flat[0] = 1
    out = hooks.binary_edt3dsq(img, background_border=True)
    ref = scipy_sq(np.pad(img, 1))[1:-1, 1:-1, 1:-1]
    np.testing.assert_array_equal(out, ref)


def test_weights_scale_each_axis():
    img = random_mask((15, 18, 21), 0.9, seed=11)
    out = hooks.binary_edt3dsq(img, hx=0.5, hy=1.25, hz=2.0)
    ref = ndimage.distance_transform_edt(img, sampling=(2.0, 1.25, 0.5)) ** 2
    np.testing.assert_allclose(out, ref, rtol=1e-6)


@pytest.mark.parametrize(
    "bits, kwargs, expected",
    [
        ([1, 1, 0, 1, 1], {}, [4, 1, 0, 1, 4]),
        ([1, 1, 0, 1, 1], {"background_border": True}, [1, 1, 0, 1, 1]),
        ([0, 1], {"hx": 2.0}, [0, 4]),
        ([1, 1, 1], {}, [np.inf] * 3),
        ([1], {"background_border": True}, [1]),
        ([0, 0, 0], {"background_border": True}, [0, 0, 0]),
    ],
)
def test_rows(bits, kwargs, expected):
    img = np.array(bits, dtype=np.uint8).reshape(1, 1, -1)
    np.testing.assert_array_equal(hooks.binary_edt3dsq(img, **kwargs)[0, 0], np.float32(expected))


def test_packed_volume_and_odd_bytes():
    # Only the lowest bit of a byte counts.
    img = random_mask((6, 7, 8), 0.8, seed=2)
    odd = np.where(img == 1, 3, 4).astype(np.uint8)
    vol = hooks.BitVolume(odd)
    np.testing.assert_array_equal(hooks.binary_edt3dsq(vol), scipy_sq(img))

import numpy as np
import pytest
import vardel_cpp

from conftest import default_settings


def small_image():
    img = np.zeros((4, 5, 6), dtype=np.uint8)
    img[1:3, 1:4, 1:5] = 1
    return img


def test_result_layout():
    img = small_image()
    res = vardel_cpp.kestrove(4, 5, 6, 1.0, img, default_settings(), 1)
    assert list(res) == ["VElems", "pn"]
    assert list(res["pn"]) == ["link1", "link2", "node1", "node2"]
    v = res["VElems"]
    assert v.dtype == np.int32 and v.shape == (6, 7, 8) and v.flags.c_contiguous and v.flags.owndata

import numpy as np
import pytest

SETTING_KEYS = ("nBP6", "minRp", "clipROutx", "clipROutyz", "midRf", "MSNoise", "lenNf",
                "vmvRadRelNf", "nRSmoothing", "RCorsnf", "RCorsn", "write_Statoil",
                "write_elements", "write_all", "output_path")


def default_settings(**overrides):
    s = dict.fromkeys(SETTING_KEYS)
    s.update(overrides)
    return s


def sphere_pack(shape, radius, count, seed):
    """Pore space (1) left between overlapping solid spheres."""
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).reshape(3, -1).T.astype(np.float64) + 0.5
    solid = np.zeros(grid.shape[0], dtype=bool)
    for c in rng.uniform(0, shape, size=(count, 3)):
        solid |= ((grid - c) ** 2).sum(axis=1) < radius * radius
    return (~solid).reshape(shape).astype(np.uint8)


@pytest.fixture
def settings():
    return default_settings()

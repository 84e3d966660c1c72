// Face clipping of voxel radii, shared by the radius pass and its tests.
#pragma once

#include <cstdint>

// A radius r of a voxel at p (of n along one axis) that reaches beyond the nearer face plus
// 1.5 voxels, o, is blended towards o by the factor c, and kept at least floor.
inline float clipRadiusToFace(float r, int32_t n, int32_t p, float c, float floor) {
    const float a = float(n - p) + 1.0f;
    const float b = float(p) + 2.0f;
    const float o = a < b ? a : b;
    if (r > o) {
        r = (o * c) + (r * (1.0f - c));
        if (r < floor) r = floor;
    }
    return r;
}

// The voxels a spherical scan visits along one axis, shared by the stages that scan spheres.
#pragma once

#include <cmath>
#include <cstdint>

// From max(0, ceil((c - h) - 0.5)) while below min(n, floor((h + c) - 0.5) + 1), the bounds
// taken in float. They are compared in double, where every float and int32 is exact, before
// any conversion: near the int32 limit a float coordinate rounds up to 2^31, and a large h
// leaves the int32 range. Out of [0, n] only the emptiness of the range matters.
inline void scanRange(float c, float h, int32_t n, int32_t& lo, int32_t& hi) {
    const double a = std::ceil((c - h) - 0.5f);
    const double b = std::floor((h + c) - 0.5f);
    lo = !(a > 0) ? 0 : a < n ? int32_t(a) : n;
    hi = !(b >= 0) ? 0 : b < n ? int32_t(b) + 1 : n;
}

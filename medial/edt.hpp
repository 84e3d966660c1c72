// Exact squared Euclidean distance transform of a bit volume (lower envelope of parabolas).
#pragma once

#include <cstdint>
#include <memory>

#include "../common/bitvector.hpp"

namespace edt {

// Squared weighted distance of every voxel to the nearest clear bit; x is the fastest axis,
// voxel (x, y, z) sits at x + nx*y + nx*ny*z. With backgroundBorder the volume is treated as
// surrounded by background; without it a volume with no clear bit is +infinity everywhere.
std::unique_ptr<float[]> _binary_edt3dsq(const vbits::BitVector& bits, long long nx, long long ny,
                                         long long nz, float hx, float hy, float hz,
                                         bool backgroundBorder);

// One row along x, from the bits first .. first+nx-1 into d[0 .. nx-1] (squared).
void rowpass1d(const vbits::BitVector& bits, uint64_t first, float* d, long long nx, float hx,
               bool backgroundBorder);
// One line of L values at f[0], f[stride], ... replaced in place by their lower envelope.
void envelope1d(float* f, long long L, long long stride, float h, bool backgroundBorder);
// +-infinity -> largest finite float, and back (>= largest finite -> +infinity), in parallel.
void tofinite(float* values, long long n);
void toinfinite(float* values, long long n);

}  // namespace edt

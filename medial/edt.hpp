// Exact squared Euclidean distance transform of a bit volume (lower envelope of parabolas).
#pragma once

#include <cstdint>
#include <memory>

#include "../common/bitvector.hpp"

namespace edt {

// Squared weighted distance of every voxel to the nearest clear bit; x is the fastest axis.
std::unique_ptr<float[]> _binary_edt3dsq(const vbits::BitVector& bits, long long nx, long long ny,
                                         long long nz, float hx, float hy, float hz,
                                         bool backgroundBorder);

void rowpass1d(const vbits::BitVector& bits, uint64_t first, float* d, long long nx, float hx,
               bool backgroundBorder);
void envelope1d(float* f, long long L, long long stride, float h, bool backgroundBorder);
void tofinite(float* values, long long n);
void toinfinite(float* values, long long n);

}  // namespace edt

// The pore image: one bit per voxel (set for pore) with the extents and a rank directory.
#pragma once

#include <cstdint>

#include "bitvector.hpp"

using poreMask = vbits::BitVector;

// Packs the lowest bit of each of the first n bytes into a fresh mask.
poreMask packPoreMask(const unsigned char* bytes, uint64_t n);

struct poreImage {
    const poreMask* mask;
    int64_t ni, nj, nk;
    vbits::WideRank rankIndex;

    poreImage(const poreMask& m, int64_t ni_, int64_t nj_, int64_t nk_, bool buildRank = true)
        : mask(&m), ni(ni_), nj(nj_), nk(nk_) {
        if (buildRank) rankIndex.build(m);
    }

    int64_t linear(int64_t i, int64_t j, int64_t k) const { return (i * nj + j) * nk + k; }
    bool isPore(uint64_t p) const { return (*mask)[p]; }
    bool isPore(int64_t i, int64_t j, int64_t k) const { return (*mask)[uint64_t(linear(i, j, k))]; }
    uint64_t rank(uint64_t p) const { return rankIndex.rank(p); }
    uint64_t size() const { return uint64_t(ni * nj * nk); }
};

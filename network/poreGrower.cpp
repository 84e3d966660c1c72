// The pore-growing passes: a snapshot of VElems, then one parallel sweep over the pore voxels
// in which every voxel decides from the snapshot alone and writes only its own element.
#include <atomic>
#include <cstdint>
#include <iostream>

#include "blockNetwork.hpp"

namespace {

// Most frequent label of c[0..n); among equally frequent labels the smallest one.
inline int modeOf(const int* c, int n, int& modeCount) {
    int mode = 0, best = 0;
    for (int a = 0; a < n; ++a) {
        int count = 0;
        for (int b = 0; b < n; ++b) count += c[b] == c[a];
        if (count > best || (count == best && c[a] < mode)) {
            mode = c[a];
            best = count;
        }
    }
    modeCount = best;
    return mode;
}

// A hint only: the address is formed in integers so a wrapped index can never make
// an invalid pointer.
inline void prefetchLow(const int* base, int32_t index) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) +
                                                     uintptr_t(intptr_t(index) * intptr_t(sizeof(int)))),
                       0, 1);
}

}  // namespace

PoreGrower::PoreGrower(labelVolume& volume, const sparseVoxels& index, std::vector<medialBall>& ballList,
                       int32_t firstPoreLabel)
    : dims{int32_t(volume.dimension(0)), int32_t(volume.dimension(1)), int32_t(volume.dimension(2))},
      VElems(&volume),
      VElemsCopy(volume.dimension(0), volume.dimension(1), volume.dimension(2)),
      voxelIndex(&index),
      balls(&ballList),
      firstPore(firstPoreLabel),
      unassigned(-1) {
    const int64_t d2 = volume.dimension(2), d12 = volume.dimension(1) * d2;
    for (int q = 0; q < 6; ++q) {
        const auto& o = neighbourOffsets[q];
        nbrStep[q] = o[0] * d12 + o[1] * d2 + o[2];
    }
}

template <class Rule>
uint64_t PoreGrower::runPass(Rule rule) {
    assign_voxel(*VElems, VElemsCopy);

    const voxel* vx = voxelIndex->voxels.data();
    const uint64_t n = voxelIndex->voxels.size();
    const int* snap = VElemsCopy.data();
    int* out = VElems->data();
    const int64_t d1 = VElemsCopy.dimension(1), d2 = VElemsCopy.dimension(2);
    // The prefetch index is 32-bit, as the hints only have to be right for the volumes
    // that fit; wrapping keeps it defined for the others.
    const uint32_t p1 = uint32_t(dims[1]), p2 = uint32_t(dims[2]), p12 = p1 * p2;

    std::atomic<uint64_t> total{0};
    parallelForBlocks(n, [&](uint64_t start, uint64_t end) {
        uint64_t changed = 0;
        for (uint64_t p = start; p < end; ++p) {
            if (p + 32 < end) {
                const voxel& a = vx[p + 32];
                const uint32_t c = (uint32_t(a.i + 1) * p1 + uint32_t(a.j + 1)) * p2 + uint32_t(a.k + 1);
                for (const int* base : {snap, static_cast<const int*>(out)}) {
                    prefetchLow(base, int32_t(c));
                    prefetchLow(base, int32_t(c - 1));
                    prefetchLow(base, int32_t(c + 1));
                    prefetchLow(base, int32_t(c - p2));
                    prefetchLow(base, int32_t(c + p2));
                    prefetchLow(base, int32_t(c - p12));
                    prefetchLow(base, int32_t(c + p12));
                }
            }
            const voxel& v = vx[p];
            const int64_t x = ((int64_t(v.i) + 1) * d1 + v.j + 1) * d2 + v.k + 1;
            int label;
            if (rule(p, snap + x, label)) {
                out[x] = label;
                ++changed;
            }
        }
        total.fetch_add(changed, std::memory_order_relaxed);
    });
    return total.load(std::memory_order_relaxed);
}

uint64_t PoreGrower::grow_pores() {
    const int un = unassigned, f = firstPore;
    const int64_t s0 = nbrStep[0], s1 = nbrStep[1], s2 = nbrStep[2], s3 = nbrStep[3], s4 = nbrStep[4],
                  s5 = nbrStep[5];
    return runPass([=](uint64_t, const int* s, int& label) {
        if (s[0] != un) return false;
        int L;
        // The first pore-labelled neighbour in neighbour order wins.
        if ((L = s[s0]) >= f || (L = s[s1]) >= f || (L = s[s2]) >= f || (L = s[s3]) >= f ||
            (L = s[s4]) >= f || (L = s[s5]) >= f) {
            label = L;
            return true;
        }
        return false;
    });
}

void PoreGrower::medianElem() {
    const int f = firstPore;
    const int64_t s0 = nbrStep[0], s1 = nbrStep[1], s2 = nbrStep[2], s3 = nbrStep[3], s4 = nbrStep[4],
                  s5 = nbrStep[5];
    const uint64_t count = runPass([=](uint64_t, const int* s, int& label) {
        const int g = s[0];
        if (g < f) return false;
        const int a[6] = {s[s0], s[s1], s[s2], s[s3], s[s4], s[s5]};
        int c[6];
        int same = 0, m = 0;
        for (int q = 0; q < 6; ++q) {
            if (a[q] == g)
                ++same;
            else if (a[q] >= f)
                c[m++] = a[q];
        }
        if (same >= m) return false;
        int modeCount;
        const int mode = modeOf(c, m, modeCount);
        if (same >= modeCount) return false;
        label = mode;
        return true;
    });
    std::cout << "  nMedian:" << count << " ";
}

uint64_t PoreGrower::growPoresX3() {
    const uint64_t first = grow_pores();
    std::cout << "  ngrowX3:" << first << ",";
    const uint64_t second = grow_pores();
    std::cout << second << ",";
    const uint64_t third = grow_pores();
    std::cout << "  ngrowX2:" << third << "  ";
    return third;
}

void PoreGrower::growPoresOnce() {
    const uint64_t count = grow_pores();
    std::cout << "  ngrowPors:" << count << "  ";
}

void PoreGrower::retreatPoresMedian() {
    const int f = firstPore, un = unassigned;
    const int64_t s0 = nbrStep[0], s1 = nbrStep[1], s2 = nbrStep[2], s3 = nbrStep[3], s4 = nbrStep[4],
                  s5 = nbrStep[5];
    const uint64_t count = runPass([=](uint64_t, const int* s, int& label) {
        const int g = s[0];
        if (g < f) return false;
        const int a[6] = {s[s0], s[s1], s[s2], s[s3], s[s4], s[s5]};
        int same = 0, other = 0;
        for (int q = 0; q < 6; ++q) {
            same += a[q] == g;
            other += a[q] != g && a[q] >= f;
        }
        if (same >= 1 && other >= 1) {
            label = un;
            return true;
        }
        return false;
    });
    std::cout << "  nRetreat:" << count << std::flush;
}

template <GrowStrategy S>
uint64_t PoreGrower::growPoresGeneric() {
    static constexpr const char* text[] = {"  ngMedStrict: ", "  ngMedian: ", "  ngMedEqs: ", "  ngMedLoose: "};
    const int f = firstPore, un = unassigned;
    const int64_t s0 = nbrStep[0], s1 = nbrStep[1], s2 = nbrStep[2], s3 = nbrStep[3], s4 = nbrStep[4],
                  s5 = nbrStep[5];
    const sparseVoxels* index = voxelIndex;
    const voxel* vx = index->voxels.data();

    const uint64_t count = runPass([=](uint64_t p, const int* s, int& label) {
        if (s[0] != un) return false;
        int c[6];
        int m = 0;
        if constexpr (S == medLoose) {
            int L;
            if ((L = s[s0]) >= f) c[m++] = L;
            if ((L = s[s1]) >= f) c[m++] = L;
            if ((L = s[s2]) >= f) c[m++] = L;
            if ((L = s[s3]) >= f) c[m++] = L;
            if ((L = s[s4]) >= f) c[m++] = L;
            if ((L = s[s5]) >= f) c[m++] = L;
        } else {
            const int64_t step[6] = {s0, s1, s2, s3, s4, s5};
            const voxel& v = vx[p];
            const float R = v.R;
            int supporters = 0;
            for (int q = 0; q < 6; ++q) {
                const int L = s[step[q]];
                if (L < f) continue;
                // A pore-labelled neighbour lies inside the image: the border holds no pore label.
                const auto& o = neighbourOffsets[q];
                const float Rn = index->voxelAt(int64_t(v.i) + o[0], int64_t(v.j) + o[1], int64_t(v.k) + o[2])->R;
                if constexpr (S == medStrict) {
                    if (Rn >= R) ++supporters;
                    if (Rn > R) c[m++] = L;
                } else if constexpr (S == median) {
                    if (Rn > R) c[m++] = L;
                } else {
                    if (Rn >= R) c[m++] = L;
                }
            }
            if constexpr (S == medStrict) {
                if (supporters < 3) return false;
            }
        }
        if (m < 2) return false;
        int modeCount;
        const int mode = modeOf(c, m, modeCount);
        if (modeCount < (S == medStrict ? 3 : 2)) return false;
        label = mode;
        return true;
    });
    std::cout << text[S] << count << " ";
    return count;
}

template uint64_t PoreGrower::growPoresGeneric<medStrict>();
template uint64_t PoreGrower::growPoresGeneric<median>();
template uint64_t PoreGrower::growPoresGeneric<medEqs>();
template uint64_t PoreGrower::growPoresGeneric<medLoose>();

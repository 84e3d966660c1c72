// The pore-growing passes: a snapshot of VElems, then one parallel sweep over the pore voxels
// in which every voxel decides from the snapshot alone and writes only its own element.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <cstdint>
#include <iostream>

#include "blockNetwork.hpp"

namespace {

// Most frequent of the labels a[q] whose bit q is set in `take`; among equally frequent
// labels the smallest one. Written without branches: the caller's list is at most six long
// and its make-up is unpredictable.
inline int modeOf(const int (&a)[6], unsigned take, int& modeCount) {
    int mode = 0, best = 0;
    for (int q = 0; q < 6; ++q) {
        int count = 0;
        for (int r = 0; r < 6; ++r) count += int((take >> r) & 1u) & int(a[r] == a[q]);
        count = (take >> q) & 1u ? count : 0;
        const bool better = (count > best) | ((count == best) & (a[q] < mode));
        mode = better ? a[q] : mode;
        best = better ? count : best;
    }
    modeCount = best;
    return mode;
}

inline int bitCount6(unsigned bits) {
    static constexpr unsigned char counts[64] = {
        0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6};
    return counts[bits];
}

inline void prefetchLow(const int* address) { __builtin_prefetch(address, 0, 1); }

}  // namespace

PoreGrower::PoreGrower(labelVolume& volume, const sparseVoxels& index, std::vector<medialBall>& ballList,
                       int32_t firstPoreLabel)
    : dims{volume.dimension(0), volume.dimension(1), volume.dimension(2)},
      VElems(&volume),
      VElemsCopy(volume.dimension(0), volume.dimension(1), volume.dimension(2)),
      voxelIndex(&index),
      balls(&ballList),
      firstPore(firstPoreLabel),
      unassigned(-1) {
    const int64_t d1 = volume.dimension(1), d2 = volume.dimension(2), d12 = d1 * d2;
    for (int q = 0; q < 6; ++q) {
        const auto& o = neighbourOffsets[std::size_t(q)];
        nbrStep[q] = o[0] * d12 + o[1] * d2 + o[2];
    }

    const uint64_t size = uint64_t(volume.size());
    const uint64_t n = index.voxels.size();
    const voxel* vx = index.voxels.data();
    const bool narrow = size <= uint64_t(UINT32_MAX);
    if (narrow)
        element32.reset(new uint32_t[n]);
    else
        element64.reset(new int64_t[n]);
    radiusOrder.reset(new uint16_t[n]);
    trackOpen = n <= uint64_t(UINT32_MAX);
    if (trackOpen) {
        open.reset(new uint32_t[n]);
        nextOpen.reset(new uint32_t[n]);
    }
    uint32_t* e32 = element32.get();
    int64_t* e64 = element64.get();
    uint16_t* order = radiusOrder.get();

    // The radii laid out like VElems, for this set-up only: what voxelAt gives, the record's R
    // or 0 off the pore space, without a rank query per neighbour. They are held as bits in
    // the snapshot's storage, which every pass overwrites before reading it.
    int* Rv = VElemsCopy.data();
    parallelForBlocks(size, [Rv](uint64_t start, uint64_t end) { std::fill(Rv + start, Rv + end, 0); });
    parallelForBlocks(n, [=](uint64_t start, uint64_t end) {
        for (uint64_t p = start; p < end; ++p) {
            const voxel& v = vx[p];
            const int64_t x = ((int64_t(v.i) + 1) * d1 + v.j + 1) * d2 + v.k + 1;
            if (narrow)
                e32[p] = uint32_t(x);
            else
                e64[p] = x;
            Rv[x] = std::bit_cast<int>(v.R);
        }
    });
    const int64_t step[6] = {nbrStep[0], nbrStep[1], nbrStep[2], nbrStep[3], nbrStep[4], nbrStep[5]};
    parallelForBlocks(n, [=](uint64_t start, uint64_t end) {
        for (uint64_t p = start; p < end; ++p) {
            const int64_t x = narrow ? int64_t(e32[p]) : e64[p];
            const float R = vx[p].R;
            unsigned bits = 0;
            for (int q = 0; q < 6; ++q) {
                const float Rn = std::bit_cast<float>(Rv[x + step[q]]);
                bits |= unsigned(Rn > R) << q;
                bits |= unsigned(Rn >= R) << (6 + q);
            }
            order[p] = uint16_t(bits);
        }
    });
}

template <class Rule>
uint64_t PoreGrower::runPass(passKind kind, const Rule& rule) {
    assign_voxel(*VElems, VElemsCopy);
    const bool keep = kind == fills && trackOpen;
    const bool fromOpen = keep && openValid;
    auto with = [&](const auto* e) {
        return fromOpen ? sweep<true, true>(e, rule) : keep ? sweep<false, true>(e, rule) : sweep<false, false>(e, rule);
    };
    return element32 ? with(element32.get()) : with(element64.get());
}

template <bool fromOpen, bool keepOpen, class Index, class Rule>
uint64_t PoreGrower::sweep(const Index* element, const Rule& rule) {
    const uint64_t n = fromOpen ? nOpen : voxelIndex->voxels.size();
    const uint32_t* from = open.get();
    uint32_t* kept = nextOpen.get();
    const int* snap = VElemsCopy.data();
    int* out = VElems->data();
    const int un = unassigned;
    const int64_t s2 = dims[2], s12 = dims[1] * dims[2];

    keptRuns.resize(ensureThreadPool().get_thread_count());
    std::atomic<uint64_t> nRuns{0};
    std::atomic<uint64_t> total{0};
    parallelForBlocks(n, [&](uint64_t start, uint64_t end) {
        uint64_t changed = 0, nKept = 0;
        for (uint64_t a = start; a < end; ++a) {
            // Read hints for the voxel 32 places ahead and its six neighbours, in the snapshot
            // and then in VElems. Only every fourth voxel: they cover the lines of the voxels
            // in between, and hints for every voxel cost half the pass time here.
            if ((a & 3) == 0 && a + 32 < end) {
                const int64_t c = int64_t(element[fromOpen ? from[a + 32] : a + 32]);
                for (const int* base : {snap, static_cast<const int*>(out)}) {
                    prefetchLow(base + c);
                    prefetchLow(base + c - 1);
                    prefetchLow(base + c + 1);
                    prefetchLow(base + c - s2);
                    prefetchLow(base + c + s2);
                    prefetchLow(base + c - s12);
                    prefetchLow(base + c + s12);
                }
            }
            const uint64_t p = fromOpen ? from[a] : a;
            const int64_t x = int64_t(element[p]);
            int label;
            if (rule(p, x, snap + x, label)) {
                out[x] = label;
                ++changed;
            } else if (keepOpen && snap[x] == un) {
                kept[start + nKept++] = uint32_t(p);
            }
        }
        total.fetch_add(changed, std::memory_order_relaxed);
        if (keepOpen) keptRuns[nRuns.fetch_add(1, std::memory_order_relaxed)] = {start, nKept};
    });

    if (keepOpen) {
        // Each block kept its voxels at the head of its own range: close the gaps, in list order.
        std::sort(keptRuns.begin(), keptRuns.begin() + std::ptrdiff_t(nRuns.load()));
        uint64_t size = 0;
        for (uint64_t r = 0; r < nRuns.load(); ++r) {
            const auto [first, count] = keptRuns[r];
            std::memmove(kept + size, kept + first, count * sizeof(uint32_t));
            size += count;
        }
        std::swap(open, nextOpen);
        nOpen = size;
        openValid = true;
    }
    return total.load(std::memory_order_relaxed);
}

uint64_t PoreGrower::grow_pores() {
    const int un = unassigned, f = firstPore;
    const int64_t s0 = nbrStep[0], s1 = nbrStep[1], s2 = nbrStep[2], s3 = nbrStep[3], s4 = nbrStep[4],
                  s5 = nbrStep[5];
    return runPass(fills, [=](uint64_t, int64_t, const int* s, int& label) {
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

namespace {

// Of six neighbour labels: how many equal g, and how many are pore labels (g's included).
inline void countNeighbours(const int (&a)[6], int g, int firstPoreLabel, int& same, int& pored) {
    same = 0;
    pored = 0;
    for (int q = 0; q < 6; ++q) {
        same += a[q] == g;
        pored += a[q] >= firstPoreLabel;
    }
}

}  // namespace

void PoreGrower::medianElem() {
    const int f = firstPore;
    const int64_t s0 = nbrStep[0], s1 = nbrStep[1], s2 = nbrStep[2], s3 = nbrStep[3], s4 = nbrStep[4],
                  s5 = nbrStep[5];
    const uint64_t count = runPass(moves, [=](uint64_t, int64_t, const int* s, int& label) {
        const int g = s[0];
        if (g < f) return false;
        const int a[6] = {s[s0], s[s1], s[s2], s[s3], s[s4], s[s5]};
        int same, pored;
        countNeighbours(a, g, f, same, pored);
        // g is a pore label itself, so the other pores' voxels are the pore-labelled rest.
        if (same >= pored - same) return false;
        unsigned others = 0;
        for (int q = 0; q < 6; ++q) others |= unsigned((a[q] >= f) & (a[q] != g)) << q;
        int modeCount;
        const int mode = modeOf(a, others, modeCount);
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
    const uint64_t count = runPass(moves, [=](uint64_t, int64_t, const int* s, int& label) {
        const int g = s[0];
        if (g < f) return false;
        const int a[6] = {s[s0], s[s1], s[s2], s[s3], s[s4], s[s5]};
        int same, pored;
        countNeighbours(a, g, f, same, pored);
        if (same >= 1 && pored - same >= 1) {
            label = un;
            return true;
        }
        return false;
    });
    openValid = false;
    std::cout << "  nRetreat:" << count << std::flush;
}

template <GrowStrategy S>
uint64_t PoreGrower::growPoresGeneric() {
    static constexpr const char* text[] = {"  ngMedStrict: ", "  ngMedian: ", "  ngMedEqs: ", "  ngMedLoose: "};
    const int f = firstPore, un = unassigned;
    const int64_t s0 = nbrStep[0], s1 = nbrStep[1], s2 = nbrStep[2], s3 = nbrStep[3], s4 = nbrStep[4],
                  s5 = nbrStep[5];
    const uint16_t* order = radiusOrder.get();

    const uint64_t count = runPass(fills, [=](uint64_t p, int64_t, const int* s, int& label) {
        if (s[0] != un) return false;
        const int a[6] = {s[s0], s[s1], s[s2], s[s3], s[s4], s[s5]};
        unsigned pored = 0;  // bit q: neighbour q carries a pore label
        for (int q = 0; q < 6; ++q) pored |= unsigned(a[q] >= f) << q;
        // Too few pore-labelled neighbours to reach the threshold: nothing else is looked at.
        if (bitCount6(pored) < (S == medStrict ? 3 : 2)) return false;
        unsigned voters = pored;
        bool supported = true;
        if constexpr (S != medLoose) {
            const unsigned greater = order[p] & 63u, greaterOrEqual = order[p] >> 6;
            if constexpr (S == medStrict) {
                supported = bitCount6(pored & greaterOrEqual) >= 3;
                voters &= greater;
            } else if constexpr (S == median) {
                voters &= greater;
            } else {
                voters &= greaterOrEqual;
            }
        }
        int modeCount;
        const int mode = modeOf(a, voters, modeCount);
        if (!(supported & (modeCount >= (S == medStrict ? 3 : 2)))) return false;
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

/*
 * Gives each pore voxel its inscribed-sphere radius, then nudges it toward its neighbourhood.
 * calc_distmaps takes the root of the exact squared distance transform, subtracts half a voxel,
 * clips radii that reach past the faces and returns the mean. smoothRadius must follow it. It
 * first stores each voxel's deviation from a weighted mean of its 3x3x3 pore neighbours, then
 * shifts each radius by a small clamped step from that deviation field. Both loops run blocks of
 * the voxel list in parallel.
 */
#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>

#include "../common/pool.hpp"
#include "edt.hpp"
#include "medialSurface.hpp"
#include "radii.hpp"

float medialSurface::calc_distmaps() {
    std::cout << " computing distance map for index 1" << std::endl << std::flush;
    // The axes are passed as nk, nj, ni, so the transform's fastest axis is k, matching the index
    // read below. Without a background border the faces do not bound the distances; the clipping
    // below limits radii near them.
    std::unique_ptr<float[]> d2map = edt::_binary_edt3dsq(*image->mask, (long long)nk, (long long)nj,
                                                          (long long)ni, 1.0f, 1.0f, 1.0f, false);
    std::cout << "  distance map computed" << std::endl;

    const float cyz = medialSurfaceSettings.clipROutyz;
    const float cx = medialSurfaceSettings.clipROutx;
    const float* d2 = d2map.get();
    voxel* vs = vxls.voxels.data();
    const int32_t NJ = nj, NK = nk, NI = ni;
    std::atomic<double> total{0.0};
    parallelForBlocks(nVxls, [&](uint64_t start, uint64_t end) {
        double s = 0.0;
        for (uint64_t n = start; n < end; ++n) {
            voxel& v = vs[n];
            // 32-bit index: the entry function refuses images of 2^31 voxels or more.
            const int32_t x = (v.i * NJ + v.j) * NK + v.k;
            float r = std::sqrt(d2[x]) - 0.5f;
            // Example: n = 100, p = 2, r = 10 give o = min(99, 4) = 4. With c = 0.05, r becomes
            // 9.7; with c = 0.98 it becomes 4.12.
            r = clipRadiusToFace(r, NJ, v.j, cyz, 0.01f);
            r = clipRadiusToFace(r, NI, v.i, cyz, 0.01f);
            r = clipRadiusToFace(r, NK, v.k, cx, 0.1f);
            v.R = r;
            s = s + double(r);
        }
        // Each block adds its sum to the shared total by compare-exchange, retrying if another
        // block changed the total in between.
        double seen = total.load();
        while (!total.compare_exchange_weak(seen, seen + s)) {
        }
    });
    const float avg = float(total.load()) / float(nVxls);

    std::cout << "\n" << "  average distance map = " << double(avg) << std::endl;
    return avg;
}

void medialSurface::smoothRadius() {
    std::cout << " smoothing R  " << std::flush;
    std::cout << "*" << std::flush;

    const int64_t NI = image->ni, NJ = image->nj, NK = image->nk;
    const uint64_t count = uint64_t(NI * NJ * NK);
    // Deviations are written only at pore positions, and both passes read only pore positions.
    std::unique_ptr<float[]> buffer(count ? new float[count] : nullptr);
    float* dev = buffer.get();
    voxel* vs = vxls.voxels.data();
    const poreMask& bits = *image->mask;

    // The 27 positions around a voxel, k innermost, that lie inside the image and are pore.
    auto forPoreNeighbours = [&](const voxel& v, auto&& use) {
        for (int64_t i = int64_t(v.i) - 1; i <= int64_t(v.i) + 1; ++i) {
            if (uint64_t(i) >= uint64_t(NI)) continue;
            for (int64_t j = int64_t(v.j) - 1; j <= int64_t(v.j) + 1; ++j) {
                if (uint64_t(j) >= uint64_t(NJ)) continue;
                const int64_t row = (i * NJ + j) * NK;
                for (int64_t k = int64_t(v.k) - 1; k <= int64_t(v.k) + 1; ++k) {
                    if (uint64_t(k) >= uint64_t(NK)) continue;
                    if (bits[uint64_t(row + k)]) use(uint64_t(row + k));
                }
            }
        }
    };

    parallelForBlocks(nVxls, [&](uint64_t start, uint64_t end) {
        // One rank per row of three: the pore positions along k follow each other in the list.
        // Consecutive voxels of the list mostly look at the same nine rows a little further on,
        // so each row keeps a cursor and counts the few bits it moves over instead of a rank.
        struct rankCursor {
            uint64_t pos = 0, rank = 0;
        } cursors[9];
        // A cursor at most 512 bits behind p adds the pore bits it moves over. Otherwise the rank
        // is taken afresh. A fresh cursor at position 0 with rank 0 is already exact.
        auto rankAt = [&](rankCursor& c, uint64_t p) {
            c.rank = (p >= c.pos && p - c.pos <= 512) ? c.rank + bits.countRange(c.pos, p) : vxls.rank(p);
            c.pos = p;
            return c.rank;
        };
        for (uint64_t n = start; n < end; ++n) {
            const voxel& v = vs[n];
            float S = 0.0f;
            uint64_t cnt = 0;
            for (int64_t i = int64_t(v.i) - 1; i <= int64_t(v.i) + 1; ++i) {
                if (uint64_t(i) >= uint64_t(NI)) continue;
                for (int64_t j = int64_t(v.j) - 1; j <= int64_t(v.j) + 1; ++j) {
                    if (uint64_t(j) >= uint64_t(NJ)) continue;
                    const int64_t row = (i * NJ + j) * NK;
                    const int64_t k0 = v.k > 0 ? int64_t(v.k) - 1 : 0;
                    const int64_t k1 = int64_t(v.k) + 1 < NK ? int64_t(v.k) + 1 : NK - 1;
                    // r is the list index of the first pore voxel at or after row + k0, so vs[r]
                    // is each pore neighbour in turn.
                    uint64_t r = rankAt(cursors[(i - v.i + 1) * 3 + (j - v.j + 1)], uint64_t(row + k0));
                    for (int64_t k = k0; k <= k1; ++k) {
                        if (bits[uint64_t(row + k)]) {
                            S = S + vs[r].R;
                            ++r;
                            ++cnt;
                        }
                    }
                }
            }
            const int64_t self = (int64_t(v.i) * NJ + v.j) * NK + v.k;
            // With all 27 neighbours pore and of radius R, 108R/108 = R and the deviation is 0.
            // With 9 pore neighbours it is 36R/54 - R = -R/3.
            dev[self] = float(double(S) * 4.0 / double(3 * cnt + 27) - double(v.R));
        }
    });
    std::cout << "*" << std::flush;

    // This pass starts after every deviation is written, so the first pass read only unsmoothed
    // radii.
    parallelForBlocks(nVxls, [&](uint64_t start, uint64_t end) {
        for (uint64_t n = start; n < end; ++n) {
            voxel& v = vs[n];
            float S = 0.0f;
            uint64_t cnt = 0;
            forPoreNeighbours(v, [&](uint64_t x) {
                S = S + dev[x];
                ++cnt;
            });
            const int64_t self = (int64_t(v.i) * NJ + v.j) * NK + v.k;
            // Example: dev_self = 0.5 with all 27 neighbours at 0.5 gives (0.5 - 0.495)*0.02 =
            // 0.0001.
            float t = (dev[self] - (S * 1.98f) / float(cnt + 27)) * 0.02f;
            if (t < -0.005f) t = -0.005f;
            if (t > 0.01f) t = 0.01f;
            v.R = v.R + t;
        }
    });
    std::cout << "*" << std::flush;

    // vs[0] exists because the constructor refuses images without pore voxels.
    float maxR = vs[0].R;
    for (uint64_t n = 1; n < nVxls; ++n)
        if (vs[n].R > maxR) maxR = vs[n].R;
    std::cout << " maxrrr " << double(maxR) << std::endl;
}

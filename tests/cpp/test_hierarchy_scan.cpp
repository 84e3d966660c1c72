// The hierarchy pass meets balls through a grid of ball buckets; the links must be those of the
// plain scan, which looks every pore voxel of the sphere up.
#include <gtest/gtest.h>

#include <vector>

#include "common/pool.hpp"
#include "medial_fixture.hpp"

namespace {

// Returns an ni·nj·nk image, k fastest, where 1 marks pore and 0 marks the inside of each sphere;
// centres fall anywhere in the box to 0.01 voxel, so spheres may overlap or cross the border, and
// a voxel is inside when its centre lies strictly nearer than r.
std::vector<unsigned char> spherePack(int ni, int nj, int nk, int spheres, float r, uint64_t seed) {
    std::vector<unsigned char> b(size_t(ni) * nj * nk, 1);
    for (int s = 0; s < spheres; ++s) {
        const float c[3] = {float(medialtest::nextRandom(seed) % (100 * ni)) / 100.0f,
                            float(medialtest::nextRandom(seed) % (100 * nj)) / 100.0f,
                            float(medialtest::nextRandom(seed) % (100 * nk)) / 100.0f};
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j)
                for (int k = 0; k < nk; ++k) {
                    const float d[3] = {i + 0.5f - c[0], j + 0.5f - c[1], k + 0.5f - c[2]};
                    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < r * r) b[(size_t(i) * nj + j) * nk + k] = 0;
                }
    }
    return b;
}

// Each parent pointer becomes an index by subtracting the array start, so a root reads as its own
// index; every parent must point into the same vector.
std::vector<long> parentIndices(const std::vector<medialBall>& balls) {
    std::vector<long> idx;
    for (const medialBall& b : balls) idx.push_back(long(b.parent - balls.data()));
    return idx;
}

TEST(HierarchyScan, GridScanLinksLikeThePlainScan) {
    // Pool size used by the hierarchy pass.
    nThreads = 2;
    struct shape {
        int ni, nj, nk, spheres;
        float r;
        uint64_t seed;
    };
    for (const shape& c : {shape{36, 36, 36, 60, 5.0f, 3}, shape{36, 36, 36, 60, 5.0f, 11},
                           shape{21, 34, 47, 50, 4.0f, 5}, shape{47, 9, 30, 30, 3.0f, 8}}) {
        const uint64_t seed = c.seed;
        medialtest::stage st(c.ni, c.nj, c.nk, spherePack(c.ni, c.nj, c.nk, c.spheres, c.r, seed));
        medialSurface& ms = st.ms;
        {
            medialtest::coutCapture quiet;
            ms.createBallsAndHierarchy();
        }
        // The pass must leave ballIndex null once it finishes.
        ASSERT_EQ(ms.ballIndex, nullptr);
        const std::vector<long> masked = parentIndices(ms.balls);
        long roots = 0;
        for (size_t n = 0; n < masked.size(); ++n) roots += masked[n] == long(n);
        ASSERT_GT(ms.balls.size(), 50u);
        ASSERT_LT(roots, long(ms.balls.size()) / 2);  // the hierarchy really linked balls

        // Every ball becomes a root again, so the links compared come from linkNearbyBalls alone,
        // taken in ball order.
        for (medialBall& b : ms.balls) b.parent = &b;
        for (medialBall& b : ms.balls) ms.linkNearbyBalls(b);
        EXPECT_EQ(parentIndices(ms.balls), masked) << "seed " << seed;
    }
    // The pool keeps its size for later tests until destroyed, so it is dropped here.
    destroyThreadPool();
}

}  // namespace

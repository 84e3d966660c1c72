// The hierarchy pass meets balls through a mask of ball-holding voxels; the links must be those
// of the plain scan, which looks every pore voxel up.
#include <gtest/gtest.h>

#include <vector>

#include "common/pool.hpp"
#include "medial_fixture.hpp"

namespace {

std::vector<unsigned char> spherePack(int n, int spheres, float r, uint64_t seed) {
    std::vector<unsigned char> b(size_t(n) * n * n, 1);
    for (int s = 0; s < spheres; ++s) {
        const float c[3] = {float(medialtest::nextRandom(seed) % (100 * n)) / 100.0f,
                            float(medialtest::nextRandom(seed) % (100 * n)) / 100.0f,
                            float(medialtest::nextRandom(seed) % (100 * n)) / 100.0f};
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int k = 0; k < n; ++k) {
                    const float d[3] = {i + 0.5f - c[0], j + 0.5f - c[1], k + 0.5f - c[2]};
                    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < r * r) b[(size_t(i) * n + j) * n + k] = 0;
                }
    }
    return b;
}

std::vector<long> parentIndices(const std::vector<medialBall>& balls) {
    std::vector<long> idx;
    for (const medialBall& b : balls) idx.push_back(long(b.parent - balls.data()));
    return idx;
}

TEST(HierarchyScan, MaskedScanLinksLikeThePlainScan) {
    nThreads = 2;
    for (uint64_t seed : {3u, 11u}) {
        medialtest::stage st(36, 36, 36, spherePack(36, 60, 5.0f, seed));
        medialSurface& ms = st.ms;
        {
            medialtest::coutCapture quiet;
            ms.createBallsAndHierarchy();
        }
        ASSERT_EQ(ms.ballMask, nullptr);
        const std::vector<long> masked = parentIndices(ms.balls);
        long roots = 0;
        for (size_t n = 0; n < masked.size(); ++n) roots += masked[n] == long(n);
        ASSERT_GT(ms.balls.size(), 50u);
        ASSERT_LT(roots, long(ms.balls.size()) / 2);  // the hierarchy really linked balls

        for (medialBall& b : ms.balls) b.parent = &b;
        for (medialBall& b : ms.balls) ms.linkNearbyBalls(b);
        EXPECT_EQ(parentIndices(ms.balls), masked) << "seed " << seed;
    }
    destroyThreadPool();
}

}  // namespace

/*
 * Tests the radius code: clipRadiusToFace on its own, then the distance map, face clipping and
 * radius smoothing run through a stage fixture on small images. Each fixture test builds a stage,
 * calls createVoxels before calc_distmaps or smoothRadius, and captures standard output so the
 * progress lines can be compared exactly. The smoothing test rebuilds the expected radii from a
 * dense copy of the field and compares them bit for bit. The thread tests repeat one run with 1, 2
 * and 8 threads. The thread pool and nThreads are global, so tests that change them reset to one
 * thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "medial/radii.hpp"
#include "medial_fixture.hpp"

namespace {

using medialtest::coutCapture;
using medialtest::stage;

// Formats with the stream's default precision, as the printed progress lines do, so expected text
// matches the code's own rounding.
std::string printed(double x) {
    std::ostringstream s;
    s << x;
    return s.str();
}

// Arguments to clipRadiusToFace plus the radius it should return; the expected values fit r - c *
// (r - reach), floored at floor, with reach 2 at a face voxel, e.g. 4 - 0.98 * (4 - 2) = 2.04.
struct ClipCase {
    const char* name;
    int32_t n, p;
    float c, floor, r, expected;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class RadiusClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(RadiusClip, TowardsTheNearerFace) {
    const ClipCase& c = GetParam();
    EXPECT_FLOAT_EQ(clipRadiusToFace(c.r, c.n, c.p, c.c, c.floor), c.expected);
}

// The last argument names each instantiated test after its case, so the names must stay unique and
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, RadiusClip,
    ::testing::Values(ClipCase{"nearFace_factor098", 10, 0, 0.98f, 0.01f, 4.0f, 2.04f},
                      ClipCase{"nearFace_factor005", 10, 0, 0.05f, 0.01f, 4.0f, 3.9f},
                      ClipCase{"farFace_factor098", 10, 9, 0.98f, 0.01f, 4.0f, 2.04f},
                      ClipCase{"middle_nearerIsLowFace", 10, 4, 1.0f, 0.01f, 8.0f, 6.0f},
                      ClipCase{"faceNeighbour_untouched", 10, 0, 0.98f, 0.01f, 0.5f, 0.5f},
                      ClipCase{"exactlyAtReach_untouched", 10, 0, 0.98f, 0.01f, 2.0f, 2.0f},
                      ClipCase{"factor5_floor01", 10, 0, 5.0f, 0.1f, 3.0f, 0.1f},
                      ClipCase{"factor5_floor001", 10, 0, 5.0f, 0.01f, 3.0f, 0.01f},
                      ClipCase{"factor2_aboveFloor", 10, 0, 2.0f, 0.01f, 3.0f, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct Radii : ::testing::Test {
    // One plane (ni = 1) of three rows, solid only at k = 0: a voxel at k has d2 = k*k
    // unless the solid of another row is nearer.
    static std::vector<unsigned char> plane() {
        // Index is j * 24 + k, so this zeroes k = 0 in each of the three rows.
        std::vector<unsigned char> b(3 * 24, 1);
        for (int j = 0; j < 3; ++j) b[size_t(j * 24)] = 0;
        return b;
    }
    // Different factors for the two settings let the expected radii show which setting each
    // clipping step used.
    static inputSettings factors() {
        inputSettings s;
        s.clipROutyz = 0.5f;
        s.clipROutx = 5.0f;
        return s;
    }
    // Restores the single-thread default so a failing test cannot leave a pool behind for the next
    // one.
    void TearDown() override {
        destroyThreadPool();
        nThreads = 1;
    }
};

TEST_F(Radii, ClippedInTheOrderJThenIThenK) {
    // The pool must be gone and nThreads set before the stage is built, or an earlier thread count
    // would still apply.
    destroyThreadPool();
    nThreads = 1;
    stage st(1, 3, 24, plane(), factors());
    coutCapture out;
    st.ms.createVoxels();
    // Output so far is saved so that the check below covers only what calc_distmaps adds.
    const std::string created = out.str();
    const float avg = st.ms.calc_distmaps();
    auto R = [&](int i, int j, int k) { return st.ms.vxls.voxelAt(i, j, k)->R; };

    EXPECT_EQ(R(0, 0, 1), 0.5f);    // face neighbour of the solid: no clipping
    EXPECT_EQ(R(0, 1, 2), 1.5f);    // reaches 1.5, every face is at least 2 away
    EXPECT_EQ(R(0, 0, 3), 2.125f);  // 2.5 -> j: 2.25 -> i: 2.125
    EXPECT_EQ(R(0, 1, 11), 4.375f); // 10.5 -> j (reach 3): 6.75 -> i (reach 2): 4.375; i first would give 4.625
    EXPECT_EQ(R(0, 1, 23), 0.1f);   // 22.5 -> 12.75 -> 7.375 -> k with factor 5: -19.5, floor 0.1

    double sum = 0;
    for (const voxel& v : st.ms.vxls.voxels) sum += double(v.R);
    // The average is summed in double and then divided in float; matching this exactly pins that
    // order.
    EXPECT_EQ(avg, float(sum) / float(st.ms.nVxls));
    EXPECT_EQ(out.str(), created + " computing distance map for index 1\n  distance map computed\n"
                                   "\n  average distance map = " + printed(double(avg)) + "\n");
}

TEST_F(Radii, SmoothingAnIsolatedVoxelIsBoundedBelow) {
    // Only index 13, the centre (1, 1, 1) of the 3 x 3 x 3 block, is pore, so the stage holds a
    // single voxel.
    std::vector<unsigned char> b(27, 0);
    b[13] = 1;
    stage st(3, 3, 3, b);
    coutCapture out;
    st.ms.createVoxels();
    st.ms.calc_distmaps();
    voxel& v = st.ms.vxls.voxels[0];
    ASSERT_EQ(v.R, 0.5f);
    const std::string before = out.str();
    st.ms.smoothRadius();
    // Lone voxel: the first pass gives 0.5 * 4 / 30 - 0.5 = -0.433 and the step is about 0.93 *
    // -0.433 * 0.02 = -0.008, clamped to the lower bound -0.005.
    EXPECT_EQ(v.R, 0.5f - 0.005f);
    EXPECT_EQ(out.str().substr(before.size()), " smoothing R  *** maxrrr 0.495\n");
}

// All pore but the voxel at the origin, every radius 1.5: a voxel whose neighbourhood and
// whose neighbours' neighbourhoods lie wholly in pore space keeps its radius exactly.
TEST_F(Radii, EqualRadiiStayWhereNothingDiffers) {
    // 336 positions minus the solid origin give the 335 voxels in the printed line.
    const int ni = 6, nj = 7, nk = 8;
    std::vector<unsigned char> b(size_t(ni * nj * nk), 1);
    b[0] = 0;
    stage st(ni, nj, nk, b);
    coutCapture out;
    st.ms.createVoxels();
    for (voxel& v : st.ms.vxls.voxels) v.R = 1.5f;
    st.ms.smoothRadius();

    float maxR = 0;
    int unchanged = 0;
    for (const voxel& v : st.ms.vxls.voxels) {
        maxR = std::max(maxR, v.R);
        EXPECT_GE(v.R, 1.5f - 0.005f);
        EXPECT_LE(v.R, 1.5f + 0.01f);
        // Two voxels from every face, so the block around each neighbour is also inside the grid.
        const bool inner = v.i >= 2 && v.i <= ni - 3 && v.j >= 2 && v.j <= nj - 3 && v.k >= 2 && v.k <= nk - 3;
        // A largest coordinate of 3 or more keeps the solid origin outside the two-voxel
        // neighbourhood.
        const bool awayFromSolid = std::max({v.i, v.j, v.k}) >= 3;
        if (inner && awayFromSolid) {
            EXPECT_EQ(v.R, 1.5f) << v.i << " " << v.j << " " << v.k;
            ++unchanged;
        }
    }
    // Guards against the filter selecting no voxel, which would make the loop's checks vacuous.
    EXPECT_GT(unchanged, 0);
    // The far corner sees mostly outside positions: its step is bounded at -0.005.
    EXPECT_EQ(st.ms.vxls.voxelAt(ni - 1, nj - 1, nk - 1)->R, 1.5f - 0.005f);
    EXPECT_EQ(out.str(), " Creating 335 voxels with index: 1 smoothing R  *** maxrrr " + printed(double(maxR)) + "\n");
}

// Distinct radii on a random image, smoothed once, against the same sums taken over a dense
// copy of the radii: catches a neighbour found at the wrong place in the voxel list.
TEST_F(Radii, SmoothingTakesEachNeighbourFromItsPosition) {
    const int ni = 9, nj = 11, nk = 70;
    // A fixed seed keeps the image and the radii the same on every run.
    const auto bytes = medialtest::randomBytes(uint64_t(ni) * nj * nk, 75, 21);
    stage st(ni, nj, nk, bytes);
    coutCapture out;
    st.ms.createVoxels();
    std::vector<float> dense(bytes.size(), 0.0f);
    uint64_t seed = 3;
    for (voxel& v : st.ms.vxls.voxels) {
        // Radii in steps of 1/1024 from 0.5 to just under 4.5, so neighbours almost always differ.
        v.R = 0.5f + float(medialtest::nextRandom(seed) % 4096) / 1024.0f;
        dense[size_t((v.i * nj + v.j) * nk + v.k)] = v.R;
    }

    // Sums a field over the 3 x 3 x 3 block including the centre, skipping positions outside the
    // grid or in solid; the fixed a, b, c order fixes the float rounding that ASSERT_EQ depends
    // on.
    auto around = [&](const std::vector<float>& field, int i, int j, int k, float& S, uint64_t& n) {
        S = 0.0f;
        n = 0;
        for (int a = i - 1; a <= i + 1; ++a)
            for (int b = j - 1; b <= j + 1; ++b)
                for (int c = k - 1; c <= k + 1; ++c) {
                    if (a < 0 || a >= ni || b < 0 || b >= nj || c < 0 || c >= nk) continue;
                    const size_t x = size_t((a * nj + b) * nk + c);
                    if (!bytes[x]) continue;
                    S = S + field[x];
                    ++n;
                }
    };
    std::vector<float> dev(bytes.size(), 0.0f);
    for (const voxel& v : st.ms.vxls.voxels) {
        float S;
        uint64_t n;
        around(dense, v.i, v.j, v.k, S, n);
        // First pass: for 27 equal radii of 1.5 this is 1.5 * 27 * 4 / 108 - 1.5 = 0, which is why
        // the test above expects no change inside.
        dev[size_t((v.i * nj + v.j) * nk + v.k)] = float(double(S) * 4.0 / double(3 * n + 27) - double(v.R));
    }
    std::vector<float> expected;
    for (const voxel& v : st.ms.vxls.voxels) {
        float S;
        uint64_t n;
        around(dev, v.i, v.j, v.k, S, n);
        // Second pass over the deviations, all taken before any radius changes, so the expected
        // values come from the unsmoothed field.
        float t = (dev[size_t((v.i * nj + v.j) * nk + v.k)] - (S * 1.98f) / float(n + 27)) * 0.02f;
        t = std::min(std::max(t, -0.005f), 0.01f);
        expected.push_back(v.R + t);
    }

    st.ms.smoothRadius();
    for (size_t n = 0; n < expected.size(); ++n) {
        const voxel& v = st.ms.vxls.voxels[n];
        ASSERT_EQ(v.R, expected[n]) << v.i << " " << v.j << " " << v.k;
    }
}

// Solid balls in a box: radii of several sizes, clipped at every face.
std::vector<unsigned char> ballPack(int ni, int nj, int nk) {
    // Voxel centres sit at index + 0.5; positions strictly inside any ball become solid, and balls
    // may overlap or cross the faces.
    std::vector<unsigned char> b(size_t(ni) * nj * nk, 1);
    uint64_t seed = 17;
    for (int n = 0; n < 25; ++n) {
        const double ci = double(medialtest::nextRandom(seed) % 1000) / 1000 * ni;
        const double cj = double(medialtest::nextRandom(seed) % 1000) / 1000 * nj;
        const double ck = double(medialtest::nextRandom(seed) % 1000) / 1000 * nk;
        // Radii from 2.00 to 5.99 in steps of 0.01.
        const double r = 2.0 + double(medialtest::nextRandom(seed) % 400) / 100;
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j)
                for (int k = 0; k < nk; ++k) {
                    const double di = i + 0.5 - ci, dj = j + 0.5 - cj, dk = k + 0.5 - ck;
                    if (di * di + dj * dj + dk * dk < r * r) b[size_t((i * nj + j) * nk + k)] = 0;
                }
    }
    return b;
}

struct ThreadRun {
    std::vector<float> R;
    std::string text;
    float avg;
};

ThreadRun runWith(int threads) {
    destroyThreadPool();
    nThreads = threads;
    const int ni = 23, nj = 31, nk = 37;
    stage st(ni, nj, nk, ballPack(ni, nj, nk));
    coutCapture out;
    st.ms.createVoxels();
    ThreadRun run;
    run.avg = st.ms.calc_distmaps();
    // Three smoothing passes give any thread-order effect in smoothing room to show in the radii.
    for (int n = 0; n < 3; ++n) st.ms.smoothRadius();
    for (const voxel& v : st.ms.vxls.voxels) run.R.push_back(v.R);
    // The average's last bits depend on the order in which blocks finish.
    run.text = out.str();
    const auto at = run.text.find("  average distance map = ");
    // Removes the average's label and value up to its newline, so the texts compare equal while
    // the average is checked on its own.
    run.text.erase(at, run.text.find('\n', at) - at);
    return run;
}

class RadiiThreads : public ::testing::TestWithParam<int> {
protected:
    void TearDown() override {
        destroyThreadPool();
        nThreads = 1;
    }
};

TEST_P(RadiiThreads, SameRadiiAndTextAsOneThread) {
    const ThreadRun one = runWith(1);
    const ThreadRun many = runWith(GetParam());
    ASSERT_EQ(one.R.size(), many.R.size());
    // memcmp demands identical bits, which is stricter than float equality: -0 versus 0 would
    // fail.
    EXPECT_EQ(std::memcmp(one.R.data(), many.R.data(), one.R.size() * sizeof(float)), 0);
    EXPECT_EQ(one.text, many.text);
    // Only the average gets a relative tolerance of 1e-6; everything else must match exactly.
    EXPECT_NEAR(one.avg, many.avg, 1e-6 * std::fabs(one.avg));
    EXPECT_GT(one.avg, 0.5f);
}

INSTANTIATE_TEST_SUITE_P(Counts, RadiiThreads, ::testing::Values(2, 8));

}  // namespace

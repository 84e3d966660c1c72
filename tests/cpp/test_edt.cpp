/*
 * Tests the squared Euclidean distance transform on packed masks. Each set voxel gets the squared
 * distance to the nearest clear voxel, with spacings hx, hy, hz scaling each step before squaring;
 * clear voxels get 0, and a set voxel with no clear voxel to reach gets infinity. With
 * backgroundBorder the outside counts as clear, one step past each end. Voxels run x fastest, then
 * y, then z. The row kernel rowpass1d, the strided kernel envelope1d and tofinite/toinfinite are
 * also tested alone, and the last suite rebuilds the transform from these kernels and compares bit
 * for bit at several thread counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/pool.hpp"
#include "common/poreImage.hpp"
#include "medial/edt.hpp"
#include "medial_fixture.hpp"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float fmax = std::numeric_limits<float>::max();

poreMask maskOf(const std::vector<unsigned char>& bytes) { return packPoreMask(bytes.data(), bytes.size()); }

// Same bits, same sign: -0 and +0 differ, NaN equals NaN.
bool sameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct VolumeCase {
    const char* name;
    std::vector<unsigned char> bits;
    long long nx, ny, nz;
    float hx, hy, hz;
    bool backgroundBorder;
    std::vector<float> expected;
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class EdtVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(EdtVolume, GivesSquaredDistances) {
    const VolumeCase& c = GetParam();
    const poreMask m = maskOf(c.bits);
    const auto d = edt::_binary_edt3dsq(m, c.nx, c.ny, c.nz, c.hx, c.hy, c.hz, c.backgroundBorder);
    for (size_t p = 0; p < c.expected.size(); ++p) EXPECT_EQ(d[p], c.expected[p]) << "element " << p;
}

// In diagonalWeights only voxel 0 is clear, so voxel 7 at (1, 1, 1) gets (1*2)^2 + (1*3)^2 +
// (1*1)^2 = 14; columnWeight3 gives (2*3)^2 = 36 two steps along y.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdtVolume,
    ::testing::Values(
        VolumeCase{"row11011_noBorder", {1, 1, 0, 1, 1}, 5, 1, 1, 1, 1, 1, false, {4, 1, 0, 1, 4}},
        VolumeCase{"row11011_border", {1, 1, 0, 1, 1}, 5, 1, 1, 1, 1, 1, true, {1, 1, 0, 1, 1}},
        VolumeCase{"column11011_noBorder", {1, 1, 0, 1, 1}, 1, 5, 1, 1, 1, 1, false, {4, 1, 0, 1, 4}},
        VolumeCase{"pillar11011_border", {1, 1, 0, 1, 1}, 1, 1, 5, 1, 1, 1, true, {1, 1, 0, 1, 1}},
        VolumeCase{"allSet_noBorder", {1, 1, 1, 1, 1, 1, 1, 1}, 2, 2, 2, 1, 1, 1, false,
                   {inf, inf, inf, inf, inf, inf, inf, inf}},
        VolumeCase{"single_border", {1}, 1, 1, 1, 1, 1, 1, true, {1}},
        VolumeCase{"noneSet", {0, 0, 0, 0, 0, 0}, 3, 2, 1, 1, 1, 1, false, {0, 0, 0, 0, 0, 0}},
        VolumeCase{"rowWeight2", {0, 1}, 2, 1, 1, 2, 1, 1, false, {0, 4}},
        VolumeCase{"columnWeight3", {0, 1, 1}, 1, 3, 1, 1, 3, 1, false, {0, 9, 36}},
        // Along z a set voxel two planes from the only clear one, weights differing per axis.
        VolumeCase{"diagonalWeights", {0, 1, 1, 1, 1, 1, 1, 1}, 2, 2, 2, 2, 3, 1, false,
                   {0, 4, 9, 13, 1, 5, 10, 14}},
        VolumeCase{"emptyExtent", {}, 0, 4, 3, 1, 1, 1, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RowCase {
    const char* name;
    std::vector<unsigned char> bits;
    float hx;
    bool backgroundBorder;
    std::vector<float> expected;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class EdtRow : public ::testing::TestWithParam<RowCase> {};

// The row kernel from an offset into the bits, so that the row's first bit is not bit 0.
TEST_P(EdtRow, FromTheBits) {
    const RowCase& c = GetParam();
    // The row starts at bit 70, and its outputs start at -1, so any position the kernel leaves
    // unwritten fails.
    std::vector<unsigned char> bytes(70, 0);
    bytes.insert(bytes.end(), c.bits.begin(), c.bits.end());
    const poreMask m = maskOf(bytes);
    std::vector<float> d(c.bits.size(), -1.0f);
    // The second argument is the index of the row's first bit in the mask; the output buffer holds
    // only the row.
    edt::rowpass1d(m, 70, d.data(), (long long)d.size(), c.hx, c.backgroundBorder);
    for (size_t x = 0; x < d.size(); ++x) EXPECT_EQ(d[x], c.expected[x]) << "x = " << x;
}

// In halfWeight the distances 2, 1, 0, 1, 2, 3 times 0.5, squared, give 1, 0.25, 0, 0.25, 1, 2.25.
// With the border, bothEndsFromOutside counts from clear positions at -1 and 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdtRow,
    ::testing::Values(RowCase{"single_set_noBorder", {1}, 1, false, {inf}},
                      RowCase{"single_clear_noBorder", {0}, 1, false, {0}},
                      RowCase{"halfWeight_backwardReachesStart", {1, 1, 0, 1, 1, 1}, 0.5f, false,
                              {1, 0.25f, 0, 0.25f, 1, 2.25f}},
                      RowCase{"trailingRunCountsUp_noBorder", {0, 1, 1}, 1, false, {0, 1, 4}},
                      RowCase{"bothEndsFromOutside", {1, 1, 1, 1, 1, 1, 1}, 1, true, {1, 4, 9, 16, 9, 4, 1}},
                      RowCase{"lastBitClear_border", {1, 1, 0}, 1, true, {1, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LineCase {
    const char* name;
    std::vector<float> values;
    float h;
    bool backgroundBorder;
    std::vector<float> expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class EdtLine : public ::testing::TestWithParam<LineCase> {};

// Placed with stride 3 between guard values that must stay untouched.
TEST_P(EdtLine, LowerEnvelope) {
    const LineCase& c = GetParam();
    const long long L = (long long)c.values.size(), stride = 3;
    std::vector<float> buf(size_t(L * stride), 7.5f);
    for (long long t = 0; t < L; ++t) buf[size_t(t * stride)] = c.values[size_t(t)];
    edt::envelope1d(buf.data(), L, stride, c.h, c.backgroundBorder);
    for (long long t = 0; t < L; ++t) {
        EXPECT_TRUE(sameFloat(buf[size_t(t * stride)], c.expected[size_t(t)]))
            << "t = " << t << ": " << buf[size_t(t * stride)] << " vs " << c.expected[size_t(t)];
        EXPECT_EQ(buf[size_t(t * stride + 1)], 7.5f);
        EXPECT_EQ(buf[size_t(t * stride + 2)], 7.5f);
    }
}

// Each expected value is the minimum over j of value[j] + (h * (t - j))^2: in middleGoverns t = 0
// gives min(9, 1 + 1, 16 + 4) = 2. With the border, zeros act at -1 and L, so three fmax values
// give 1, 4, 1; without it, fmax stays fmax.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdtLine,
    ::testing::Values(LineCase{"middleGoverns", {9, 1, 16}, 1, false, {2, 1, 2}},
                      LineCase{"leadingZeroBounds", {0, 4, 9}, 1, false, {0, 1, 4}},
                      // Leading zeros are never written, so a negative zero keeps its sign.
                      LineCase{"leadingNegativeZeroKept", {-0.0f, -0.0f, 9, 9}, 1, false, {-0.0f, -0.0f, 1, 4}},
                      LineCase{"laterZerosTakePart", {4, 0, 4, 4}, 1, false, {1, 0, 1, 4}},
                      LineCase{"allZero", {0, 0, 0}, 1, true, {0, 0, 0}},
                      LineCase{"borderBoundsBothEnds", {fmax, fmax, fmax}, 1, true, {1, 4, 1}},
                      LineCase{"farFromAnything", {fmax, fmax}, 1, false, {fmax, fmax}},
                      LineCase{"weight2", {0, 1, 1}, 2, false, {0, 1, 1}},
                      LineCase{"weight2_fromFar", {0, fmax, fmax}, 2, false, {0, 4, 16}},
                      LineCase{"empty", {}, 1, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// tofinite turns both +inf and -inf into +fmax and leaves every other value, NaN included.
// toinfinite then turns only values at or above fmax into +inf, so -fmax stays and the former -inf
// comes back as +inf.
TEST(EdtLimits, ToFiniteAndBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> v{inf, -inf, fmax, -fmax, 1, nan, 0};
    edt::tofinite(v.data(), (long long)v.size());
    const std::vector<float> finite{fmax, fmax, fmax, -fmax, 1, nan, 0};
    for (size_t p = 0; p < v.size(); ++p) EXPECT_TRUE(sameFloat(v[p], finite[p])) << p;
    edt::toinfinite(v.data(), (long long)v.size());
    const std::vector<float> back{inf, inf, inf, -fmax, 1, nan, 0};
    for (size_t p = 0; p < v.size(); ++p) EXPECT_TRUE(sameFloat(v[p], back[p])) << p;
}

// The whole transform against the row and line kernels applied one line at a time, in
// pass order: whatever the grouping of lines and the thread count, every bit agrees.
struct KernelCase {
    long long nx, ny, nz;
    float hx, hy, hz;
    bool backgroundBorder;
    // Passed to medialtest::randomBytes and printed as the pore share.
    unsigned percent;
    // Written to nThreads before the transform runs.
    int threads;
};

void PrintTo(const KernelCase& c, std::ostream* os) {
    *os << c.nx << "x" << c.ny << "x" << c.nz << " h=(" << c.hx << "," << c.hy << "," << c.hz
        << ") border=" << c.backgroundBorder << " pore%=" << c.percent << " threads=" << c.threads;
}

// Applies the kernels in pass order: rows along x, then lines along y with stride nx, then lines
// along z with stride nx*ny. Each pass works in place on the previous pass's output.
std::vector<float> lineByLine(const poreMask& m, const KernelCase& c) {
    const long long N = c.nx * c.ny * c.nz, plane = c.nx * c.ny;
    std::vector<float> a(static_cast<size_t>(N));
    for (long long r = 0; r < c.ny * c.nz; ++r) {
        // Row r starts at x = 0, y = r % ny, z = r / ny. With nx = 37 and ny = 21, row 22 starts
        // at 37 + 777 = 814.
        const long long first = c.nx * (r % c.ny) + plane * (r / c.ny);
        edt::rowpass1d(m, uint64_t(first), a.data() + first, c.nx, c.hx, c.backgroundBorder);
    }
    // Without the border, infinite row results are clamped to fmax before the envelopes and turned
    // back to inf after them; with the border, the row results pass on unchanged.
    if (!c.backgroundBorder)
        for (float& x : a)
            if (std::fabs(x) > fmax) x = fmax;
    for (long long l = 0; l < c.nx * c.nz; ++l)
        edt::envelope1d(a.data() + l % c.nx + plane * (l / c.nx), c.ny, c.nx, c.hy, c.backgroundBorder);
    for (long long l = 0; l < plane; ++l) edt::envelope1d(a.data() + l, c.nz, plane, c.hz, c.backgroundBorder);
    if (!c.backgroundBorder)
        for (float& x : a)
            if (x >= fmax) x = inf;
    return a;
}

class EdtKernels : public ::testing::TestWithParam<KernelCase> {
protected:
    // Destroying the pool and restoring one thread leaves the same global state for later tests,
    // whichever case ran last.
    void TearDown() override {
        destroyThreadPool();
        nThreads = 1;
    }
};

TEST_P(EdtKernels, WholeTransformEqualsLineKernels) {
    const KernelCase& c = GetParam();
    destroyThreadPool();
    nThreads = c.threads;
    const poreMask m = maskOf(medialtest::randomBytes(uint64_t(c.nx * c.ny * c.nz), c.percent, 99));
    const auto d = edt::_binary_edt3dsq(m, c.nx, c.ny, c.nz, c.hx, c.hy, c.hz, c.backgroundBorder);
    const std::vector<float> ref = lineByLine(m, c);
    // The comparison is by bits, so the way lines are split across threads must not change any
    // rounding.
    for (size_t p = 0; p < ref.size(); ++p) ASSERT_TRUE(sameFloat(d[p], ref[p])) << "element " << p;
}

// The cases cover an extent of 1 along each axis, unequal spacings, both border settings and 1 to
// 8 threads.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdtKernels,
    ::testing::Values(KernelCase{37, 21, 19, 1, 1, 1, false, 80, 1},
                      KernelCase{37, 21, 19, 1, 1, 1, false, 80, 3},
                      KernelCase{37, 21, 19, 0.7f, 1.3f, 2.1f, false, 90, 8},
                      KernelCase{17, 33, 40, 0.7f, 1.3f, 2.1f, true, 95, 2},
                      KernelCase{1, 50, 45, 1, 0.45f, 1.7f, false, 85, 5},
                      KernelCase{45, 1, 50, 1.1f, 1, 0.9f, true, 85, 4},
                      KernelCase{50, 45, 1, 1, 1, 1, false, 97, 8},
                      KernelCase{3, 2, 5, 1, 1, 1, true, 60, 8}));

}  // namespace

// Positions next to the end of an extent near 2^31: float coordinates there round up to 2^31,
// past int32. Small images with ball centres placed there show what the long images meet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "handmade_medial.hpp"
#include "medial/scanRange.hpp"
#include "network/blockNetwork.hpp"

namespace {

// float(2^31 - 3): the centre coordinate of the last voxels of the longest accepted extent.
constexpr float f2p31 = 2147483648.0f;
constexpr int32_t longest = 2147483645;

struct RangeCase {
    std::string name;
    float c, h;
    int32_t n;
    int32_t lo, hi;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class ScanRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ScanRange, BoundsWithoutOverflow) {
    const RangeCase& c = GetParam();
    int32_t lo = -7, hi = -7;
    scanRange(c.c, c.h, c.n, lo, hi);
    // Every empty range is the same scan.
    if (lo >= hi) lo = hi = 0;
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanRange,
    ::testing::Values(
        RangeCase{"inside", 5.0f, 2.2f, 10, 3, 7},
        RangeCase{"clipped_both_ends", 0.5f, 3.0f, 2, 0, 2},
        RangeCase{"below_zero_is_empty", -10.0f, 1.0f, 10, 0, 0},
        // 2147483520 is the float below 2^31.
        RangeCase{"one_voxel_below_2p31", 2147483520.0f, 1.0f, longest, 2147483520, 2147483521},
        // Both bounds round to 2^31: an empty scan, without taking int32(2^31).
        RangeCase{"centre_rounded_to_2p31", f2p31, 1.55f, longest, 0, 0},
        // Only the upper bound rounds to 2^31: the scan ends at the last voxel.
        RangeCase{"upper_bound_rounded_to_2p31", 2147483520.0f, 100.0f, longest, 2147483392, longest},
        RangeCase{"reach_beyond_int32", 5.0f, 1e30f, 10, 0, 10}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

using handmade::stage;

// The ball on voxel (1, 1, 1) of a 3x3x3 image, its centre moved to 2^31 along one axis.
class CentreAt2p31 : public ::testing::TestWithParam<int> {
protected:
    stage st{{3, 3, 3}, {{0, 0, 0}}};
    medialBall& ball = st.addBall({1, 1, 1}, 1.5f);

    void SetUp() override { (GetParam() == 0 ? ball.ci : GetParam() == 1 ? ball.cj : ball.ck) = f2p31; }
};

TEST_P(CentreAt2p31, RefineFindsNoPoreVoxel) {
    st.ms->refineBallCentre(ball);
    // Off the pore space: the centre and radius of the shared solid record.
    EXPECT_EQ(ball.ci, -0.5f);
    EXPECT_EQ(ball.cj, -0.5f);
    EXPECT_EQ(ball.ck, -0.5f);
    EXPECT_EQ(ball.R, 0.0f);
}

TEST_P(CentreAt2p31, MoveUphillLeavesTheBall) {
    const medialBall before = ball;
    st.ms->moveBallUphill(ball);
    EXPECT_EQ(ball.ci, before.ci);
    EXPECT_EQ(ball.cj, before.cj);
    EXPECT_EQ(ball.ck, before.ck);
    EXPECT_EQ(ball.vxl, before.vxl);
    EXPECT_EQ(ball.vxl->ball, &ball);
}

INSTANTIATE_TEST_SUITE_P(Axes, CentreAt2p31, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(1, "ijk"[info.param]); });

struct ElementCase {
    std::string name;
    float ci, cj, ck;
    bool refused;
};

void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name; }

class CentreElement : public ::testing::TestWithParam<ElementCase> {};

TEST_P(CentreElement, InsideTheVolumeOrRefused) {
    const ElementCase& c = GetParam();
    labelVolume v;
    makeLabelVolume(v, 2, 2, 2, 2);
    medialBall b;
    b.ci = c.ci;
    b.cj = c.cj;
    b.ck = c.ck;
    if (c.refused) {
        EXPECT_THROW(centreElement(v, b) = 99, std::overflow_error);
        for (long long x = 0; x < v.size(); ++x) EXPECT_NE(v.data()[x], 99);
    } else {
        centreElement(v, b) = 99;
        EXPECT_EQ(v(int64_t(c.ci) + 1, int64_t(c.cj) + 1, int64_t(c.ck) + 1), 99);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CentreElement,
    ::testing::Values(ElementCase{"interior", 1.5f, 0.5f, 1.2f, false},
                      // A centre rounded onto the far border plane stays in the volume.
                      ElementCase{"far_border_plane", 2.5f, 0.5f, 0.5f, false},
                      ElementCase{"past_the_last_plane", 3.5f, 0.5f, 0.5f, true},
                      ElementCase{"i_at_2p31", f2p31, 0.5f, 0.5f, true},
                      ElementCase{"j_at_2p31", 0.5f, f2p31, 0.5f, true},
                      ElementCase{"k_at_2p31", 0.5f, 0.5f, f2p31, true}),
    [](const ::testing::TestParamInfo<ElementCase>& info) { return info.param.name; });

}  // namespace

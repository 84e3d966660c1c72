#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "handmade_medial.hpp"

namespace {

using handmade::ijk;
using handmade::stage;

std::vector<ijk> markedVoxels(medialSurface& ms) {
    std::vector<ijk> out;
    for (const voxel& v : ms.vxls.voxels)
        if (v.ball) out.push_back({v.i, v.j, v.k});
    return out;
}

// ---------------------------------------------------------------- candidates

struct CandidateCase {
    std::string name;
    ijk ext;
    std::vector<ijk> solids;
    std::function<float(int, int, int)> radius;
    float minRPore;
    std::vector<ijk> expected;  // in linear order
};

void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, MarksOneWinnerPerCell) {
    const CandidateCase& c = GetParam();
    stage st(c.ext, c.solids);
    for (voxel& v : st.ms->vxls.voxels) v.R = c.radius(v.i, v.j, v.k);
    st.ms->minRPore = c.minRPore;
    st.ms->nBalls = 12345;  // overwritten, not added to
    st.ms->paradox_pre_removeincludedballI();
    EXPECT_EQ(markedVoxels(*st.ms), c.expected);
    EXPECT_EQ(st.ms->nBalls, c.expected.size());
    for (const voxel& v : st.ms->vxls.voxels)
        if (v.ball) {
            EXPECT_EQ(v.ball, &st.ms->candidateBall);
        }
}

const float justAbove = std::nextafter(1.5f, 2.0f);

INSTANTIATE_TEST_SUITE_P(
    Cases, Candidates,
    ::testing::Values(
        // The last voxel of each cell is its largest; the far cells hold only the layer 2.
        CandidateCase{"cube3_largest_last", {3, 3, 3}, {{0, 0, 0}},
                      [](int i, int j, int k) { return 1.0f + 0.01f * float((i * 3 + j) * 3 + k); }, 0.5f,
                      {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {1, 2, 2}, {2, 1, 1}, {2, 1, 2}, {2, 2, 1}, {2, 2, 2}}},
        // Equal radii: the first pore voxel in (i, j, k) visiting order keeps its cell.
        CandidateCase{"cube3_ties_first_visited", {3, 3, 3}, {{0, 0, 0}}, [](int, int, int) { return 2.0f; }, 0.5f,
                      {{0, 0, 1}, {0, 0, 2}, {0, 2, 0}, {0, 2, 2}, {2, 0, 0}, {2, 0, 2}, {2, 2, 0}, {2, 2, 2}}},
        // One layer thick: (0,1) is visited before (1,0).
        CandidateCase{"flat_nk1_j_before_i", {4, 4, 1}, {{0, 0, 0}}, [](int, int, int) { return 2.0f; }, 0.5f,
                      {{0, 1, 0}, {0, 2, 0}, {2, 0, 0}, {2, 2, 0}}},
        CandidateCase{"flat_nk1_largest", {2, 2, 1}, {{0, 0, 0}},
                      [](int i, int j, int) { return i == 1 && j == 0 ? 3.0f : 2.0f; }, 0.5f, {{1, 0, 0}}},
        CandidateCase{"radius_equal_to_minRPore", {2, 2, 2}, {{1, 1, 1}}, [](int, int, int) { return 1.5f; }, 1.5f,
                      {}},
        CandidateCase{"radius_just_above_minRPore", {2, 2, 2}, {{1, 1, 1}},
                      [](int i, int j, int k) { return i == 1 && j == 0 && k == 1 ? justAbove : 1.5f; }, 1.5f,
                      {{1, 0, 1}}},
        // Radii that pass minRPore must still exceed the starting best of -1.
        CandidateCase{"radius_not_above_minus_one", {2, 2, 2}, {{1, 1, 1}}, [](int, int, int) { return -1.0f; },
                      -5.0f, {}}));

TEST(CandidateThreads, SameMarksForAnyThreadCount) {
    std::vector<ijk> solids;
    for (int p = 0; p < 9 * 10 * 11; p += 7) solids.push_back({p / 110, (p / 11) % 10, p % 11});
    std::vector<ijk> reference;
    for (int threads : {1, 3, 8}) {
        stage st({9, 10, 11}, solids);
        uint32_t s = 99;
        for (voxel& v : st.ms->vxls.voxels) {
            s = s * 1664525u + 1013904223u;
            v.R = float(s >> 28) * 0.25f;  // many ties
        }
        destroyThreadPool();
        nThreads = threads;
        st.ms->paradox_pre_removeincludedballI();
        const std::vector<ijk> marked = markedVoxels(*st.ms);
        EXPECT_EQ(st.ms->nBalls, marked.size());
        if (threads == 1)
            reference = marked;
        else
            EXPECT_EQ(marked, reference) << threads << " threads";
    }
    destroyThreadPool();
    nThreads = 1;
}

// ---------------------------------------------------------------- removal of included balls

struct Cand {
    ijk p;
    float R;
};

struct RemovalCase {
    std::string name;
    ijk ext;
    std::vector<ijk> solids;
    std::vector<Cand> candidates;
    float RCorsf, RCors, noise;
    std::vector<ijk> survivors;  // in linear order
    std::string output;          // whole text when not empty
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class RemoveIncluded : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RemoveIncluded, WithdrawsCandidates) {
    const RemovalCase& c = GetParam();
    stage st(c.ext, c.solids, 0.5f);
    for (const Cand& cd : c.candidates) {
        voxel& v = st.at(cd.p);
        v.R = cd.R;
        v.ball = &st.ms->candidateBall;
    }
    st.ms->nBalls = c.candidates.size();
    st.ms->medialSurfaceSettings.RCorsf = c.RCorsf;
    st.ms->medialSurfaceSettings.RCors = c.RCors;
    st.ms->medialSurfaceSettings.RMedSurfNoise = c.noise;

    testing::internal::CaptureStdout();
    st.ms->paradoxremoveincludedballI();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(markedVoxels(*st.ms), c.survivors);
    EXPECT_EQ(st.ms->nBalls, c.survivors.size());
    const std::string tail = "\r  removed = " + std::to_string(c.candidates.size() - c.survivors.size()) +
                             " remained = " + std::to_string(c.survivors.size()) + " balls\n";
    EXPECT_TRUE(out.ends_with(tail)) << out;
    EXPECT_TRUE(out.starts_with(" sorting... " + std::to_string(c.candidates.size()) + " balls\n remove included balls:"))
        << out;
    if (!c.output.empty()) {
        EXPECT_EQ(out, c.output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveIncluded,
    ::testing::Values(
        RemovalCase{"no_candidate", {3, 3, 3}, {{0, 0, 0}}, {}, 0.15f, 0.75f, 1.75f, {},
                    " sorting... 0 balls\n remove included balls:\r  removed = 0 remained = 0 balls\n"},
        RemovalCase{"one_candidate", {3, 3, 3}, {{0, 0, 0}}, {{{1, 1, 1}, 2.0f}}, 0.15f, 0.75f, 1.75f, {{1, 1, 1}},
                    " sorting... 1 balls\n remove included balls:\r  remove = 0\r  removed = 0 remained = 1 balls\n"},
        // r = 3, delta = 3 along k: the earlier candidate's scan stops short of the later one,
        // whose scan reaches back and withdraws it through the noise margin.
        RemovalCase{"off_centre_later_withdraws_earlier", {7, 7, 9}, {{0, 0, 0}},
                    {{{3, 3, 2}, 2.45f}, {{3, 3, 5}, 2.45f}}, 0.15f, 0.1f, 3.0f, {{3, 3, 5}},
                    " sorting... 2 balls\n remove included balls:\r  remove = 0\r  removed = 1 remained = 1 balls\n"},
        RemovalCase{"off_centre_small_noise_keeps_both", {7, 7, 9}, {{0, 0, 0}},
                    {{{3, 3, 2}, 2.45f}, {{3, 3, 5}, 2.45f}}, 0.15f, 0.1f, 1.0f, {{3, 3, 2}, {3, 3, 5}}, ""},
        // Equal radii, distance 1 < 0.15 * 2 + 0.75: the first in linear order withdraws the other.
        RemovalCase{"close_equal_radius_first_wins", {7, 7, 7}, {{0, 0, 0}}, {{{3, 3, 4}, 2.0f}, {{3, 3, 3}, 2.0f}},
                    0.15f, 0.75f, 0.0f, {{3, 3, 3}}, ""},
        // Distance 3 exceeds the larger radius 2.2; 1 + 3 < 1.75 + 2.75 still withdraws.
        RemovalCase{"noise_margin_beyond_radius", {8, 7, 7}, {{0, 0, 0}}, {{{5, 3, 3}, 2.2f}, {{2, 3, 3}, 1.0f}},
                    0.15f, 0.75f, 1.75f, {{5, 3, 3}}, ""},
        RemovalCase{"noise_margin_not_met", {8, 7, 7}, {{0, 0, 0}}, {{{5, 3, 3}, 2.2f}, {{2, 3, 3}, 1.6f}}, 0.15f,
                    0.75f, 1.75f, {{2, 3, 3}, {5, 3, 3}}, ""},
        // A larger candidate is never withdrawn by a smaller one, whatever the order in the image.
        RemovalCase{"larger_survives", {7, 7, 7}, {{0, 0, 0}}, {{{3, 3, 3}, 2.0f}, {{3, 3, 4}, 3.0f}}, 0.15f, 0.75f,
                    1.75f, {{3, 3, 4}}, ""},
        // Scans clipped at the faces of a 4x4x4 image, from either corner.
        RemovalCase{"clipped_at_low_corner", {4, 4, 4}, {{3, 3, 3}},
                    {{{0, 0, 0}, 6.0f}, {{3, 3, 2}, 1.0f}, {{0, 3, 0}, 1.0f}, {{3, 0, 3}, 1.0f}, {{2, 2, 2}, 1.0f}},
                    0.15f, 0.75f, 1.0f, {{0, 0, 0}}, ""},
        RemovalCase{"clipped_at_high_corner", {4, 4, 4}, {{1, 1, 1}},
                    {{{3, 3, 3}, 6.0f}, {{0, 0, 0}, 1.0f}, {{0, 3, 3}, 1.0f}, {{3, 0, 0}, 1.0f}}, 0.15f, 0.75f, 1.0f,
                    {{3, 3, 3}}, ""}));

// ---------------------------------------------------------------- refinement and uphill moves

// A line of voxels along k at (0, 0, k); the row i = 1 is solid, so only the k axis is usable.
std::unique_ptr<stage> lineStage(const std::vector<float>& radii, const std::vector<int>& solidK) {
    const int nk = int(radii.size());
    std::vector<ijk> solids;
    for (int k = 0; k < nk; ++k) solids.push_back({1, 0, k});
    for (int k : solidK) solids.push_back({0, 0, k});
    auto st = std::make_unique<stage>(ijk{2, 1, nk}, solids);
    for (int k = 0; k < nk; ++k)
        if (st->image.isPore(0, 0, k)) st->at(0, 0, k).R = radii[k];
    return st;
}

struct RefineCase {
    std::string name;
    float rm, rc, rp;  // radii at k = 1, 2, 3
    bool solidMinus;
    float offset;  // expected shift of the centre along k
};

void PrintTo(const RefineCase& c, std::ostream* os) { *os << c.name; }

class RefineLine : public ::testing::TestWithParam<RefineCase> {};

TEST_P(RefineLine, ParabolaVertexWithinLimits) {
    const RefineCase& c = GetParam();
    auto line = lineStage({1.0f, c.rm, c.rc, c.rp, 1.0f}, c.solidMinus ? std::vector<int>{1} : std::vector<int>{});
    stage& st = *line;
    medialBall& b = st.addBall({0, 0, 2}, 7.0f);
    b.ck = 2.9f;  // the result does not depend on the previous centre
    for (int pass = 0; pass < 2; ++pass) {
        st.ms->refineBallCentre(b);
        EXPECT_EQ(b.ci, 0.5f);
        EXPECT_EQ(b.cj, 0.5f);
        EXPECT_EQ(b.ck, float(2.5 + double(c.offset)));
        EXPECT_EQ(b.R, float(double(c.rc) + 0.949999988079071 * std::fabs(double(c.offset))));
        EXPECT_EQ(b.vxl, &st.at(0, 0, 2));
        EXPECT_EQ(b.parent, &b);
    }
}

const float belowThreshold = std::nextafter(0.01f, 0.0f);

INSTANTIATE_TEST_SUITE_P(Cases, RefineLine,
                         ::testing::Values(RefineCase{"r_2_3_3", 2.0f, 3.0f, 3.0f, false, 0.49f},
                                           RefineCase{"r_3_3_2", 3.0f, 3.0f, 2.0f, false, -0.49f},
                                           RefineCase{"r_2_3_2", 2.0f, 3.0f, 2.0f, false, 0.0f},
                                           RefineCase{"r_2.5_3_3.4", 2.5f, 3.0f, 3.4f, false, 0.49f},
                                           RefineCase{"r_2_3_2.5_inside_limits", 2.0f, 3.0f, 2.5f, false, 1.0f / 6.0f},
                                           // |dp - dm| exactly 0.01 is used; just below it is not.
                                           RefineCase{"second_difference_at_threshold", 0.0f, 0.0f, 0.01f, false, -0.49f},
                                           RefineCase{"second_difference_below_threshold", 0.0f, 0.0f, belowThreshold,
                                                      false, 0.0f},
                                           RefineCase{"solid_neighbour", 0.0f, 3.0f, 3.0f, true, 0.0f}));

TEST(RefineBallCentre, FaceAxisAndCombinedOffsets) {
    stage st({5, 5, 5}, {{4, 4, 4}}, 1.0f);
    // Voxel (0, 2, 2): i is at a face; along k radii 2, 3, 3; along j radii 3, 3, 2.
    st.at(0, 2, 2).R = 3.0f;
    st.at(0, 2, 1).R = 2.0f;
    st.at(0, 2, 3).R = 3.0f;
    st.at(0, 1, 2).R = 3.0f;
    st.at(0, 3, 2).R = 2.0f;
    st.at(1, 2, 2).R = 9.0f;  // ignored: no neighbour below i = 0
    medialBall& b = st.addBall({0, 2, 2}, 3.0f);
    st.ms->refineBallCentre(b);
    EXPECT_EQ(b.ci, 0.5f);
    EXPECT_EQ(b.cj, float(2.5 - double(0.49f)));
    EXPECT_EQ(b.ck, float(2.5 + double(0.49f)));
    const double o = double(0.49f);
    EXPECT_EQ(b.R, float(3.0 + 0.949999988079071 * std::sqrt(o * o + o * o)));
}

struct UphillCase {
    std::string name;
    std::vector<float> radii;  // along k
    std::vector<int> solidK;
    int ballK;
    float ck;          // ball centre along k (0: the voxel's centre)
    int occupiedK;     // another ball sits here (-1: none)
    int expectedK;     // the ball's voxel afterwards
};

void PrintTo(const UphillCase& c, std::ostream* os) { *os << c.name; }

class MoveUphill : public ::testing::TestWithParam<UphillCase> {};

TEST_P(MoveUphill, StepsToLargerFreeVoxel) {
    const UphillCase& c = GetParam();
    auto line = lineStage(c.radii, c.solidK);
    stage& st = *line;
    medialBall* other = c.occupiedK >= 0 ? &st.addBall({0, 0, c.occupiedK}, 1.0f) : nullptr;
    medialBall& b = st.addBall({0, 0, c.ballK}, 5.0f);
    if (c.ck != 0.0f) b.ck = c.ck;
    const medialBall before = b;

    st.ms->moveBallUphill(b);

    voxel& now = st.at(0, 0, c.expectedK);
    EXPECT_EQ(b.vxl, &now);
    EXPECT_EQ(now.ball, &b);
    EXPECT_EQ(b.parent, &b);
    if (c.expectedK == c.ballK) {
        EXPECT_EQ(b.ck, before.ck);
        EXPECT_EQ(b.R, before.R);
    } else {
        EXPECT_EQ(st.at(0, 0, c.ballK).ball, nullptr);
        EXPECT_EQ(b.ck, float(c.expectedK) + 0.5f);
        EXPECT_EQ(b.R, now.R);
    }
    EXPECT_EQ(b.ci, 0.5f);
    EXPECT_EQ(b.cj, 0.5f);
    if (other) {
        EXPECT_EQ(other->vxl->ball, other);
    }
    EXPECT_EQ(st.ms->vxls.solidVxl.ball, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveUphill,
    ::testing::Values(
        // Radii 2, 3, 3 around k = 2: step 1.2 / 0.71 from 2.5 lands on k = 4.
        UphillCase{"climbs", {1, 2, 3, 3, 3.5f, 1}, {}, 2, 0, -1, 4},
        // From a refined centre the same step of 1.6901 ends just past, or just short of, k = 4.
        UphillCase{"lands_just_past_boundary", {1, 2, 3, 3, 3.5f, 1}, {}, 2, 2.31f, -1, 4},
        UphillCase{"stops_just_short_of_boundary", {1, 2, 3, 3, 3.5f, 1}, {}, 2, 2.30f, -1, 2},
        UphillCase{"equal_radius_stays", {1, 2, 3, 3, 3, 1}, {}, 2, 0, -1, 2},
        UphillCase{"occupied_target_stays", {1, 2, 3, 3, 3.5f, 1}, {}, 2, 0, 4, 2},
        UphillCase{"target_at_extent_stays", {1, 1, 2, 3, 3}, {}, 3, 0, -1, 3},
        // 1.01 - 1.76 truncates towards zero: the target is k = 0, not outside.
        UphillCase{"slightly_negative_truncates_to_zero", {4, 3, 1, 1, 1}, {}, 1, 1.01f, -1, 0},
        // A solid neighbour counts with radius 0 and so gives a gradient.
        UphillCase{"solid_neighbour_counts_zero", {1, 0, 1, 1, 2, 1}, {1}, 2, 0, -1, 4},
        UphillCase{"flat_field_stays", {2, 2, 2, 2, 2}, {}, 2, 0, -1, 2},
        // Negative radii would make the solid record look uphill: it never takes a ball.
        UphillCase{"never_onto_solid", {-3, -2, -1, -1, 0, -1}, {4}, 2, 0, -1, 2}));

}  // namespace

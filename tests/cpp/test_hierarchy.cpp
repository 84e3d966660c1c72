/*
 * Tests how linkBallPair(p, q) and linkNearbyBalls(p) set the parent links between medial balls.
 * Each case builds a 12^3 stage with the listed solid voxels plus (11, 11, 11), overrides chosen
 * voxel radii and the noise, vmvRadRelNf, lenNf and midRFrac settings, adds named balls, sets the
 * listed parents, makes one call and compares every ball's parent by name. Admission cases test
 * whether a pair is linked at all, and RootCases and SameTree test how trees change when a ball is
 * a root or both share a root. DifferentTrees tests merges and exchanges between two trees, and
 * NearbyScan tests which balls the scan around p reaches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "handmade_medial.hpp"

namespace {

using handmade::ijk;
using handmade::stage;

// Every voxel of a 12^3 image is pore with radius 10 (so weighted points pass) unless a
// case says otherwise; balls sit on chosen voxels with chosen radii and parents.
struct ballSpec {
    std::string name;
    // The voxel the ball sits on; its centre lies half a voxel further along each axis, so (5, 5,
    // 5) centres at 5.5.
    ijk p;
    float R;
    std::string parent;  // empty: its own parent
};

// One call to the linking code, and the parent every ball must have afterwards.
struct HierarchyCase {
    std::string name;
    std::vector<ballSpec> balls;
    std::string p, q;  // q empty: linkNearbyBalls(p)
    // Copied into RMedSurfNoise.
    float noise;
    std::vector<std::string> parents;  // expected parent of each ball, in the order of balls
    // Extra solid voxels; a solid voxel at the weighted point keeps a pair apart.
    std::vector<ijk> solids = {};
    // Radius overrides for single voxels, applied after the stage is built and before balls are
    // added.
    std::vector<std::pair<ijk, float>> radii = {};
    // Copied into vmvRadRelNf and lenNf.
    float vmv = 1.1f, lenNf = 0.6f;
};

void PrintTo(const HierarchyCase& c, std::ostream* os) { *os << c.name; }

class Hierarchy : public ::testing::TestWithParam<HierarchyCase> {};

TEST_P(Hierarchy, ParentLinks) {
    const HierarchyCase& c = GetParam();
    std::vector<ijk> solids = c.solids;
    // (11, 11, 11) is made solid in every case, in addition to the listed solids.
    solids.push_back({11, 11, 11});
    stage st({12, 12, 12}, solids, 10.0f);
    for (const auto& [p, R] : c.radii) st.at(p).R = R;
    st.ms->medialSurfaceSettings.RMedSurfNoise = c.noise;
    st.ms->medialSurfaceSettings.vmvRadRelNf = c.vmv;
    st.ms->medialSurfaceSettings.lenNf = c.lenNf;
    st.ms->medialSurfaceSettings.midRFrac = 0.7f;

    std::map<std::string, medialBall*> byName;
    // Balls are added first and parents set in a second loop, since a parent may be listed after
    // its child, as B after q in close_roots_merge_whole_chain.
    for (const ballSpec& b : c.balls) byName[b.name] = &st.addBall(b.p, b.R);
    for (const ballSpec& b : c.balls)
        if (!b.parent.empty()) byName[b.name]->parent = byName.at(b.parent);
    std::map<const medialBall*, std::string> nameOf;
    // The reverse map lets results read as names; nameOf.at throws if a ball's parent is not one
    // of the case's balls.
    for (const auto& [n, b] : byName) nameOf[b] = n;

    if (c.q.empty())
        st.ms->linkNearbyBalls(*byName.at(c.p));
    else
        st.ms->linkBallPair(*byName.at(c.p), *byName.at(c.q));

    // Catches a case whose expected list does not match its balls, which would otherwise index
    // past the end.
    ASSERT_EQ(c.parents.size(), c.balls.size());
    for (size_t n = 0; n < c.balls.size(); ++n) {
        const medialBall* b = byName.at(c.balls[n].name);
        EXPECT_EQ(nameOf.at(b->parent), c.parents[n]) << "parent of " << c.balls[n].name;
        // Relinking must leave each ball's voxel referring back to that ball.
        EXPECT_EQ(b->vxl->ball, b);
    }
}

// 3 * 0.7 - 0.5 = 1.6, from midRFrac 0.7 and the radius 3 of both balls. A voxel radius of exactly
// 1.6 at the weighted point links the pair, and the next float below leaves them apart.
const float midLimit = 3.0f * 0.7f - 0.5f;

// Expected {"p", "p"} means q was hung under p, and {"p", "q"} means both stayed roots. In
// worked_example voxel (5, 5, 7) is pore with radius 2, so the pair links; making that voxel solid
// keeps them apart.
INSTANTIATE_TEST_SUITE_P(
    Admission, Hierarchy,
    ::testing::Values(
        // Weighted point (5.5, 5.5, 7.0): voxel (5, 5, 7) decides.
        HierarchyCase{"worked_example", {{"p", {5, 5, 5}, 3, ""}, {"q", {5, 5, 8}, 3, ""}}, "p", "q", 0.0f,
                      {"p", "p"}, {}, {{{5, 5, 7}, 2.0f}}},
        HierarchyCase{"midpoint_radius_at_limit", {{"p", {5, 5, 5}, 3, ""}, {"q", {5, 5, 8}, 3, ""}}, "p", "q", 0.0f,
                      {"p", "p"}, {}, {{{5, 5, 7}, midLimit}}},
        HierarchyCase{"midpoint_radius_below_limit", {{"p", {5, 5, 5}, 3, ""}, {"q", {5, 5, 8}, 3, ""}}, "p", "q",
                      0.0f, {"p", "q"}, {}, {{{5, 5, 7}, std::nextafter(midLimit, 0.0f)}}},
        HierarchyCase{"solid_weighted_point", {{"p", {5, 5, 5}, 3, ""}, {"q", {5, 5, 8}, 3, ""}}, "p", "q", 0.0f,
                      {"p", "q"}, {{5, 5, 7}}},
        // 1.01 * 6 against 2 + 2 + 1 + noise.
        HierarchyCase{"too_far_without_noise", {{"p", {5, 5, 2}, 2, ""}, {"q", {5, 5, 8}, 2, ""}}, "p", "q", 0.0f,
                      {"p", "q"}},
        HierarchyCase{"noise_widens_admission", {{"p", {5, 5, 2}, 2, ""}, {"q", {5, 5, 8}, 2, ""}}, "p", "q", 1.5f,
                      {"p", "p"}},
        // Radii 4 and 2: the weighted point (k = 7.3) lies near the smaller ball, not at k = 5.5.
        HierarchyCase{"weighted_point_near_smaller_ball", {{"p", {5, 5, 2}, 4, ""}, {"q", {5, 5, 8}, 2, ""}}, "p",
                      "q", 0.0f, {"p", "q"}, {{5, 5, 7}}},
        HierarchyCase{"plain_midpoint_does_not_decide", {{"p", {5, 5, 2}, 4, ""}, {"q", {5, 5, 8}, 2, ""}}, "p",
                      "q", 0.0f, {"p", "p"}, {{5, 5, 5}}}));

// One of p and q is a root. These cases show a root hanging under the other ball when its radius
// is at most the other's plus noise, as 2.5 under 3, or 3.3 under 3 with noise 0.5. A non-root p
// of radius 2 instead moves under a root q of 3.5, no smaller than p's parent A of 3. A ball
// already in the root's tree keeps its link.
INSTANTIATE_TEST_SUITE_P(
    RootCases, Hierarchy,
    ::testing::Values(
        HierarchyCase{"equal_roots_q_under_p", {{"p", {5, 5, 5}, 3, ""}, {"q", {5, 5, 6}, 3, ""}}, "p", "q", 0.5f,
                      {"p", "p"}},
        HierarchyCase{"smaller_root_p_under_q", {{"p", {5, 5, 5}, 2, ""}, {"q", {5, 5, 6}, 3, ""}}, "p", "q", 0.5f,
                      {"q", "q"}},
        HierarchyCase{"q_root_already_holds_p", {{"q", {5, 5, 5}, 3, ""}, {"p", {5, 5, 6}, 2, "q"}}, "p", "q", 0.5f,
                      {"q", "q"}},
        HierarchyCase{"p_root_already_holds_q",
                      {{"p", {5, 5, 5}, 3, ""}, {"x", {5, 5, 6}, 2.5f, "p"}, {"q", {5, 5, 7}, 2, "x"}}, "p", "q", 0.5f,
                      {"p", "p", "x"}},
        HierarchyCase{"q_root_under_larger_p",
                      {{"A", {5, 5, 3}, 4, ""}, {"p", {5, 5, 5}, 3, "A"}, {"q", {5, 5, 6}, 2.5f, ""}}, "p", "q", 0.5f,
                      {"A", "A", "p"}},
        HierarchyCase{"p_under_q_root_at_least_parent",
                      {{"A", {5, 5, 3}, 3, ""}, {"p", {5, 5, 5}, 2, "A"}, {"q", {5, 5, 6}, 3.5f, ""}}, "p", "q", 0.5f,
                      {"A", "q", "q"}},
        HierarchyCase{"q_root_under_p_within_noise",
                      {{"A", {5, 5, 3}, 4, ""}, {"p", {5, 5, 5}, 3, "A"}, {"q", {5, 5, 6}, 3.3f, ""}}, "p", "q", 0.5f,
                      {"A", "A", "p"}},
        HierarchyCase{"p_root_under_larger_q",
                      {{"A", {5, 5, 3}, 4, ""}, {"q", {5, 5, 5}, 3, "A"}, {"p", {5, 5, 6}, 2.5f, ""}}, "p", "q", 0.5f,
                      {"A", "A", "q"}},
        HierarchyCase{"q_under_p_root_at_least_parent",
                      {{"A", {5, 5, 3}, 3, ""}, {"q", {5, 5, 5}, 2, "A"}, {"p", {5, 5, 6}, 3.5f, ""}}, "p", "q", 0.5f,
                      {"A", "p", "p"}},
        HierarchyCase{"p_root_under_q_within_noise",
                      {{"A", {5, 5, 3}, 4, ""}, {"q", {5, 5, 5}, 3, "A"}, {"p", {5, 5, 6}, 3.3f, ""}}, "p", "q", 0.5f,
                      {"A", "A", "q"}}));

// p and q share the root A, and with equal chains to A nothing moves. In chains_differ_by_two p is
// three links from A and q one, and in chains_differ_by_one p is two links from A; in both, p
// moves under q. With y at 4.5 both tests fail and p stays under y. The minus cases are the same
// trees with p and q exchanged, so q moves under p.
INSTANTIATE_TEST_SUITE_P(
    SameTree, Hierarchy,
    ::testing::Values(
        HierarchyCase{"equal_chain_lengths_no_change",
                      {{"A", {5, 5, 3}, 5, ""}, {"p", {5, 5, 5}, 3, "A"}, {"q", {5, 5, 6}, 3, "A"}}, "p", "q", 0.2f,
                      {"A", "A", "A"}},
        HierarchyCase{"chains_differ_by_two",
                      {{"A", {5, 5, 2}, 5, ""},
                       {"x", {5, 5, 3}, 4, "A"},
                       {"y", {5, 5, 5}, 2.1f, "x"},
                       {"p", {5, 5, 6}, 2, "y"},
                       {"q", {5, 5, 7}, 3, "A"}},
                      "p", "q", 0.2f, {"A", "A", "x", "q", "A"}},
        HierarchyCase{"chains_differ_by_two_both_tests_fail",
                      {{"A", {5, 5, 2}, 5, ""},
                       {"x", {5, 5, 3}, 4, "A"},
                       {"y", {5, 5, 5}, 4.5f, "x"},
                       {"p", {5, 5, 6}, 2, "y"},
                       {"q", {5, 5, 7}, 3, "A"}},
                      "p", "q", 0.2f, {"A", "A", "x", "y", "A"}},
        // 1.41 / 3.2 < 0.65 / 1.25, but 1.4 / 4.3 > 0.65 / 2.2.
        HierarchyCase{"chains_differ_by_two_second_test",
                      {{"A", {5, 5, 1}, 5, ""},
                       {"x", {5, 5, 2}, 4, "A"},
                       {"y", {5, 5, 3}, 2.25f, "x"},
                       {"p", {5, 5, 4}, 2, "y"},
                       {"q", {5, 5, 7}, 3, "A"}},
                      "p", "q", 0.2f, {"A", "A", "x", "q", "A"}},
        HierarchyCase{"chains_differ_by_one",
                      {{"A", {5, 5, 2}, 5, ""},
                       {"y", {5, 5, 4}, 2.1f, "A"},
                       {"p", {5, 5, 5}, 2, "y"},
                       {"q", {5, 5, 6}, 3, "A"}},
                      "p", "q", 0.2f, {"A", "A", "q", "A"}},
        HierarchyCase{"chains_differ_by_minus_two",
                      {{"A", {5, 5, 2}, 5, ""},
                       {"x", {5, 5, 3}, 4, "A"},
                       {"y", {5, 5, 5}, 2.1f, "x"},
                       {"q", {5, 5, 6}, 2, "y"},
                       {"p", {5, 5, 7}, 3, "A"}},
                      "p", "q", 0.2f, {"A", "A", "x", "p", "A"}},
        HierarchyCase{"chains_differ_by_minus_one",
                      {{"A", {5, 5, 2}, 5, ""},
                       {"y", {5, 5, 4}, 2.1f, "A"},
                       {"q", {5, 5, 5}, 2, "y"},
                       {"p", {5, 5, 6}, 3, "A"}},
                      "p", "q", 0.2f, {"A", "A", "p", "A"}}));

// p and q start in separate trees, rooted at A and B.
INSTANTIATE_TEST_SUITE_P(
    DifferentTrees, Hierarchy,
    ::testing::Values(
        // Roots 3 apart, lenNf * (4.5 + 1)^2 = 18.15 > 9: q and then B hang into p's tree.
        HierarchyCase{"close_roots_merge_whole_chain",
                      {{"A", {5, 5, 4}, 5, ""},
                       {"p", {5, 5, 5}, 3.5f, "A"},
                       {"q", {5, 5, 6}, 3.5f, "B"},
                       {"B", {5, 5, 7}, 4, ""}},
                      "p", "q", 0.5f, {"A", "A", "p", "q"}},
        // Visited from B's side: the larger root's side takes the role of p.
        HierarchyCase{"close_roots_merge_roles_exchanged",
                      {{"A", {5, 5, 4}, 5, ""},
                       {"p", {5, 5, 5}, 3.5f, "A"},
                       {"q", {5, 5, 6}, 3.5f, "B"},
                       {"B", {5, 5, 7}, 4, ""}},
                      "q", "p", 0.5f, {"A", "A", "p", "q"}},
        // The weak ancestor r stops the merge; the exchange then moves q alone.
        HierarchyCase{"close_roots_weak_ancestor_then_exchange",
                      {{"A", {5, 5, 4}, 5, ""},
                       {"p", {5, 5, 5}, 3.5f, "A"},
                       {"q", {5, 5, 6}, 3.5f, "r"},
                       {"r", {5, 5, 7}, 3, "B"},
                       {"B", {5, 5, 8}, 4, ""}},
                      "p", "q", 0.5f, {"A", "A", "p", "B", "B"}},
        // Roots 8 apart, not close. p prefers q's side, then nothing moves back.
        HierarchyCase{"exchange_moves_p",
                      {{"A", {5, 5, 1}, 3, ""},
                       {"p", {5, 5, 4}, 3.5f, "A"},
                       {"q", {5, 5, 5}, 3.6f, "B"},
                       {"B", {5, 5, 9}, 4, ""}},
                      "p", "q", 0.2f, {"A", "q", "B", "B"}},
        // p keeps its place with equal chains; q then moves to p's side.
        HierarchyCase{"exchange_moves_q_after_p_stays",
                      {{"A", {5, 5, 1}, 4, ""},
                       {"p", {5, 5, 4}, 3.5f, "A"},
                       {"q", {5, 5, 5}, 3.6f, "B"},
                       {"B", {5, 5, 9}, 3, ""}},
                      "p", "q", 0.2f, {"A", "A", "p", "B"}},
        // q's keep score (0.42 / 12.5) beats its move score (0.4 / 12.5) only by the extra 0.05 * noise.
        HierarchyCase{"exchange_keep_margin_holds_q",
                      {{"A", {5, 5, 1}, 4, ""},
                       {"p", {5, 5, 4}, 3.5f, "A"},
                       {"q", {5, 5, 5}, 3.6f, "B"},
                       {"B", {5, 5, 9}, 3.47f, ""}},
                      "p", "q", 1.0f, {"A", "A", "B", "B"}},
        // q's chain is longer: q and then its parent r turn round under p.
        HierarchyCase{"exchange_reverses_chain",
                      {{"A", {5, 5, 1}, 4, ""},
                       {"p", {5, 5, 4}, 3.5f, "A"},
                       {"q", {5, 5, 5}, 3.2f, "r"},
                       {"r", {5, 5, 6}, 3, "s"},
                       {"s", {5, 5, 7}, 2, "B"},
                       {"B", {5, 5, 10}, 3.8f, ""}},
                      "p", "q", 0.2f, {"A", "A", "p", "q", "B", "B"}},
        // q a root that none of the root rules take: the exchange hangs p under it.
        HierarchyCase{"q_root_takes_p_by_exchange",
                      {{"A", {5, 5, 1}, 3.2f, ""}, {"p", {5, 5, 4}, 2, "A"}, {"q", {5, 5, 5}, 3, ""}}, "p", "q", 0.2f,
                      {"A", "q", "q"}},
        HierarchyCase{"p_root_takes_q_by_exchange",
                      {{"A", {5, 5, 1}, 3.2f, ""}, {"q", {5, 5, 4}, 2, "A"}, {"p", {5, 5, 5}, 3, ""}}, "p", "q", 0.2f,
                      {"A", "p", "p"}}));

// With noise 0 the reach is 3.8. o on voxel k = 8 has its centre 3 from b's and is linked, while k
// = 9 and k = 1 lie 4 away and are not; noise 0.5 raises the reach to 4.8. b is never linked to
// itself.
INSTANTIATE_TEST_SUITE_P(
    NearbyScan, Hierarchy,
    ::testing::Values(
        // Reach 0.6 * 3 + 2 * noise + 2 around the centre (5.5, 5.5, 5.5).
        HierarchyCase{"meets_ball_within_reach", {{"b", {5, 5, 5}, 3, ""}, {"o", {5, 5, 8}, 3, ""}}, "b", "", 0.0f,
                      {"b", "b"}},
        HierarchyCase{"misses_ball_beyond_reach", {{"b", {5, 5, 5}, 3, ""}, {"o", {5, 5, 9}, 3, ""}}, "b", "", 0.0f,
                      {"b", "o"}},
        HierarchyCase{"noise_extends_reach", {{"b", {5, 5, 5}, 3, ""}, {"o", {5, 5, 9}, 3, ""}}, "b", "", 0.5f,
                      {"b", "b"}},
        HierarchyCase{"misses_ball_beyond_reach_below", {{"b", {5, 5, 5}, 3, ""}, {"o", {5, 5, 1}, 3, ""}}, "b", "",
                      0.0f, {"b", "o"}},
        HierarchyCase{"own_ball_skipped", {{"b", {5, 5, 5}, 3, ""}}, "b", "", 0.0f, {"b"}},
        // o1 (k = 3) is met before o2 (k = 7), so b ends under o2.
        HierarchyCase{"met_in_increasing_k",
                      {{"b", {5, 5, 5}, 3, ""}, {"o1", {5, 5, 3}, 3.5f, ""}, {"o2", {5, 5, 7}, 3.5f, ""}}, "b", "",
                      0.0f, {"o2", "o1", "o2"}}));

}  // namespace

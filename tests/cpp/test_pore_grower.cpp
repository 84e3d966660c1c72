/*
 * Checks PoreGrower's labelling passes against small hand-built volumes. growFixture turns a solid
 * predicate into a pore mask, a sparse voxel list and a bordered label volume, and each test sets
 * labels, radii and medial-ball parents before building a grower over them. runPass captures
 * standard output and returns each pass's count. Single-voxel cases pin down every rule, and
 * whole-pass tests check counts and printed text. The schedule tests compare the grower line by
 * line with plainGrower, which restates the same rules as a snapshot and a loop, and also compare
 * runs across thread counts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "network/blockNetwork.hpp"

namespace {

// A pore-voxel index and a labelled VElems over a hand-made image, for a grower built on top.
struct growFixture {
    int ni, nj, nk;
    poreMask mask;
    sparseVoxels index;
    labelVolume v;
    std::vector<medialBall> balls;

    // solid defaults to no solid voxels. Every mask bit is set before rankIndex.build reads the
    // mask. Pore voxels are then appended in i, then j, then k order with radius 1, and
    // plainGrower visits them in that list order.
    growFixture(int ni_, int nj_, int nk_, int nBP6, const std::function<bool(int, int, int)>& solid =
                                                         [](int, int, int) { return false; })
        : ni(ni_), nj(nj_), nk(nk_), mask(uint64_t(ni_) * nj_ * nk_), index(mask, ni_, nj_, nk_) {
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j)
                for (int k = 0; k < nk; ++k) mask.set((uint64_t(i) * nj + j) * nk + k, !solid(i, j, k));
        index.rankIndex.build(mask);
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j)
                for (int k = 0; k < nk; ++k)
                    if (!solid(i, j, k)) index.voxels.push_back(voxel{i, j, k, 1.0f, nullptr});
        // nBP6 is passed through as the border setting. The tests use the same value as the
        // grower's first pore label and expect border elements to stay below it.
        makeLabelVolume(v, ni, nj, nk, nBP6);
    }

    // The label volume has a one-element border on every side, so grid voxel (i,j,k) is element
    // (i+1,j+1,k+1); a 2x2x2 grid gives a 4x4x4 volume.
    int& label(int i, int j, int k) { return v(i + 1, j + 1, k + 1); }
    // Called only for pore voxels here, through the same voxelAt lookup that the plain reference
    // uses.
    float& radius(int i, int j, int k) { return index.voxelAt(i, j, k)->R; }
};

// Declaration order is the index into passName's table, so the two must stay in step.
enum class Pass { Grow, ModeFilter, Retreat, Strict, Median, Eqs, Loose };

const char* passName(Pass p) {
    static const char* names[] = {"grow", "modeFilter", "retreat", "medStrict", "median", "medEqs", "medLoose"};
    return names[int(p)];
}

// Runs one pass and returns its count, read from its printed text where it has no result.
uint64_t runPass(PoreGrower& g, Pass p) {
    // Each pass prints a summary. Capturing it keeps it out of the log and lets the two passes
    // that return nothing be counted from their text.
    testing::internal::CaptureStdout();
    uint64_t count = 0;
    switch (p) {
        case Pass::Grow: count = g.grow_pores(); break;
        case Pass::ModeFilter: g.medianElem(); break;
        case Pass::Retreat: g.retreatPoresMedian(); break;
        case Pass::Strict: count = g.growPoresGeneric<medStrict>(); break;
        case Pass::Median: count = g.growPoresGeneric<median>(); break;
        case Pass::Eqs: count = g.growPoresGeneric<medEqs>(); break;
        case Pass::Loose: count = g.growPoresGeneric<medLoose>(); break;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The count follows the first colon: "  nMedian:3 " leaves "3 ", and stoull stops at the
    // space, giving 3.
    if (p == Pass::ModeFilter || p == Pass::Retreat) count = std::stoull(out.substr(out.find(':') + 1));
    return count;
}

// ---- one voxel and its six face neighbours -------------------------------------------------

constexpr int kNone = -1;

// One centre voxel with its label and radius, its six face neighbours' labels and radii, and the
// label the pass must leave on the centre.
struct RuleCase {
    const char* name;
    Pass pass;
    int own;
    std::array<int, 6> nbr;  // labels in neighbour order: k-1, k+1, j-1, j+1, i-1, i+1
    float R;
    std::array<float, 6> nbrR;
    int expect;
};

// Lets gtest show a failing case as name/pass instead of raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name << "/" << passName(c.pass); }

class VoxelRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VoxelRule, CentreVoxelOutcome) {
    const RuleCase& c = GetParam();
    // A 3x3x3 all-pore grid with first pore label 2, so all six of the centre's neighbours lie
    // inside the grid. Edge voxels may also change during the pass; only the centre is checked.
    growFixture f(3, 3, 3, 2);
    f.label(1, 1, 1) = c.own;
    f.radius(1, 1, 1) = c.R;
    for (int q = 0; q < 6; ++q) {
        // neighbourOffsets sets the order in which nbr and nbrR are written around the centre.
        const auto& o = PoreGrower::neighbourOffsets[std::size_t(q)];
        f.label(1 + o[0], 1 + o[1], 1 + o[2]) = c.nbr[std::size_t(q)];
        f.radius(1 + o[0], 1 + o[1], 1 + o[2]) = c.nbrR[std::size_t(q)];
    }
    // The last argument is the first pore label; labels below it, such as border values and -1,
    // are not treated as pores.
    PoreGrower g(f.v, f.index, f.balls, 2);
    runPass(g, c.pass);
    EXPECT_EQ(f.label(1, 1, 1), c.expect);
}

const std::array<float, 6> R1{1, 1, 1, 1, 1, 1};
// The shared vote example: own R 2; pore 9 at radii 3 and 2.5, pore 4 at radii 2 and 1.
const std::array<int, 6> voteLabels{9, 9, 4, 4, kNone, kNone};
const std::array<float, 6> voteRadii{3.0f, 2.5f, 2.0f, 1.0f, 0, 0};
// The same neighbours in another order.
const std::array<int, 6> voteLabelsShuffled{4, kNone, 9, kNone, 4, 9};
const std::array<float, 6> voteRadiiShuffled{1.0f, 0, 2.5f, 0, 2.0f, 3.0f};
// A neighbour radius of 5 exceeds an own radius of 1, so every labelled neighbour is both a voter
// and a supporter under all four strategies.
const std::array<float, 6> bigR{5, 5, 5, 5, 5, 5};

// Traces. outnumbered: one own neighbour against three 30s, so 30 wins. threeWayTie: own count 2
// is not beaten by the 25/30 mode of 2. aloneTie: no own neighbour, so it takes 25, the smaller
// tied label. equalSides: own count 2 is not below the two 30s. strictNoThree: the mode is 4 with
// count 2, short of 3.
INSTANTIATE_TEST_SUITE_P(
    Rules, VoxelRule,
    ::testing::Values(
        // growth: the first pore-labelled neighbour in neighbour order
        RuleCase{"firstInOrder", Pass::Grow, kNone, {kNone, 7, kNone, kNone, 3, kNone}, 1, R1, 7},
        RuleCase{"lastNeighbour", Pass::Grow, kNone, {kNone, kNone, kNone, kNone, kNone, 3}, 1, R1, 3},
        RuleCase{"nothingToTake", Pass::Grow, kNone, {kNone, kNone, kNone, kNone, kNone, kNone}, 1, R1, kNone},
        RuleCase{"labelledStays", Pass::Grow, 5, {7, 7, 7, 7, 7, 7}, 1, R1, 5},
        // mode filter
        RuleCase{"outnumbered", Pass::ModeFilter, 20, {20, 30, 30, 30, kNone, kNone}, 1, R1, 30},
        RuleCase{"threeWayTie", Pass::ModeFilter, 20, {20, 20, 30, 30, 25, 25}, 1, R1, 20},
        RuleCase{"alone", Pass::ModeFilter, 20, {kNone, 30, kNone, kNone, kNone, kNone}, 1, R1, 30},
        RuleCase{"aloneTie", Pass::ModeFilter, 20, {30, 25, 30, kNone, 25, kNone}, 1, R1, 25},
        RuleCase{"equalSides", Pass::ModeFilter, 20, {20, 20, 30, 30, kNone, kNone}, 1, R1, 20},
        RuleCase{"modeOfMany", Pass::ModeFilter, 20, {20, 30, 25, 25, 25, 30}, 1, R1, 25},
        RuleCase{"ownAndUnassigned", Pass::ModeFilter, 20, {20, kNone, 20, kNone, kNone, kNone}, 1, R1, 20},
        RuleCase{"unassignedNeverMoves", Pass::ModeFilter, kNone, {30, 30, 30, 30, 30, 30}, 1, R1, kNone},
        // retreat
        RuleCase{"touchesBoth", Pass::Retreat, 20, {20, kNone, 30, kNone, kNone, kNone}, 1, R1, kNone},
        RuleCase{"onlyOthers", Pass::Retreat, 20, {30, 30, kNone, 30, kNone, kNone}, 1, R1, 20},
        RuleCase{"onlyOwn", Pass::Retreat, 20, {20, 20, kNone, kNone, kNone, 20}, 1, R1, 20},
        RuleCase{"unassignedStays", Pass::Retreat, kNone, {20, 30, kNone, kNone, kNone, kNone}, 1, R1, kNone},
        // vote strategies on the shared example, in two neighbour orders
        RuleCase{"vote", Pass::Median, kNone, voteLabels, 2, voteRadii, 9},
        RuleCase{"vote", Pass::Eqs, kNone, voteLabels, 2, voteRadii, 9},
        RuleCase{"vote", Pass::Loose, kNone, voteLabels, 2, voteRadii, 4},
        RuleCase{"vote", Pass::Strict, kNone, voteLabels, 2, voteRadii, kNone},
        RuleCase{"voteShuffled", Pass::Median, kNone, voteLabelsShuffled, 2, voteRadiiShuffled, 9},
        RuleCase{"voteShuffled", Pass::Eqs, kNone, voteLabelsShuffled, 2, voteRadiiShuffled, 9},
        RuleCase{"voteShuffled", Pass::Loose, kNone, voteLabelsShuffled, 2, voteRadiiShuffled, 4},
        RuleCase{"voteShuffled", Pass::Strict, kNone, voteLabelsShuffled, 2, voteRadiiShuffled, kNone},
        // further strategy cases
        RuleCase{"strictThree", Pass::Strict, kNone, {9, 9, 9, 4, kNone, kNone}, 1, bigR, 9},
        RuleCase{"strictNoThree", Pass::Strict, kNone, {9, 9, 4, 4, 5, kNone}, 1, bigR, kNone},
        RuleCase{"tieToSmaller", Pass::Median, kNone, {12, 12, 8, 8, kNone, kNone}, 1, bigR, 8},
        RuleCase{"tieToSmaller", Pass::Loose, kNone, {12, 8, kNone, 12, kNone, 8}, 1, R1, 8},
        RuleCase{"equalRadii", Pass::Eqs, kNone, {9, kNone, 9, kNone, kNone, kNone}, 2, {2, 0, 2, 0, 0, 0}, 9},
        RuleCase{"equalRadii", Pass::Median, kNone, {9, kNone, 9, kNone, kNone, kNone}, 2, {2, 0, 2, 0, 0, 0}, kNone},
        RuleCase{"smallerRadii", Pass::Eqs, kNone, {9, 9, kNone, kNone, kNone, kNone}, 2, {1, 1.99f, 0, 0, 0, 0}, kNone},
        RuleCase{"smallerRadii", Pass::Loose, kNone, {9, 9, kNone, kNone, kNone, kNone}, 2, {1, 1.99f, 0, 0, 0, 0}, 9},
        RuleCase{"singleVoter", Pass::Strict, kNone, {kNone, kNone, 9, kNone, kNone, kNone}, 1, bigR, kNone},
        RuleCase{"singleVoter", Pass::Median, kNone, {kNone, kNone, 9, kNone, kNone, kNone}, 1, bigR, kNone},
        RuleCase{"singleVoter", Pass::Eqs, kNone, {kNone, kNone, 9, kNone, kNone, kNone}, 1, bigR, kNone},
        RuleCase{"singleVoter", Pass::Loose, kNone, {kNone, kNone, 9, kNone, kNone, kNone}, 1, bigR, kNone},
        RuleCase{"labelled", Pass::Strict, 5, {9, 9, 9, 9, 9, 9}, 1, bigR, 5},
        RuleCase{"labelled", Pass::Median, 5, {9, 9, 9, 9, 9, 9}, 1, bigR, 5},
        RuleCase{"labelled", Pass::Eqs, 5, {9, 9, 9, 9, 9, 9}, 1, bigR, 5},
        RuleCase{"labelled", Pass::Loose, 5, {9, 9, 9, 9, 9, 9}, 1, bigR, 5}),
    [](const auto& info) { return std::string(info.param.name) + "_" + passName(info.param.pass); });

// ---- border labels never count as a pore ---------------------------------------------------

class BorderNeverSpreads : public ::testing::TestWithParam<std::tuple<int, Pass>> {};

// Border elements hold values below the first pore label, so no pass may grow from them, count
// them as votes or write into them. Both border settings and all seven passes are run.
TEST_P(BorderNeverSpreads, UnassignedStaysAndLabelledKeeps) {
    const auto [nBP6, pass] = GetParam();
    const int first = nBP6;
    // A 2x2x2 grid, so every voxel touches three border planes.
    growFixture f(2, 2, 2, nBP6);
    // (0,0,0) touches three border planes; (1,1,1) holds pore `first`, its other neighbours
    // being border elements and the pore voxels around it.
    f.label(1, 1, 1) = first;
    f.label(0, 1, 1) = first;
    PoreGrower g(f.v, f.index, f.balls, first);
    runPass(g, pass);
    // (0,0,0) has only -1 grid neighbours and border values, so growth and votes find nothing to
    // take.
    EXPECT_EQ(f.label(0, 0, 0), -1);
    // (1,1,1) has one own neighbour plus -1s and border values. The mode filter sees no other pore
    // and the retreat sees no second pore, so both keep it.
    EXPECT_EQ(f.label(1, 1, 1), first);
    EXPECT_EQ(f.label(0, 1, 1), first);
    // Padded planes i=0 and i=3, across all 4x4 j and k, are pure border.
    for (long long a : {0LL, 3LL})
        for (long long b = 0; b < 4; ++b)
            for (long long c = 0; c < 4; ++c) EXPECT_LT(f.v(a, b, c), first);
}

INSTANTIATE_TEST_SUITE_P(AllPasses, BorderNeverSpreads,
                         ::testing::Combine(::testing::Values(2, 6),
                                            ::testing::Values(Pass::Grow, Pass::ModeFilter, Pass::Retreat,
                                                              Pass::Strict, Pass::Median, Pass::Eqs, Pass::Loose)));

// ---- whole passes ----------------------------------------------------------------------------

TEST(GrowPores, TubeGainsOneVoxelPerPass) {
    // A 1x1x6 tube seeded at k=0, once for each border setting.
    for (int nBP6 : {2, 6}) {
        growFixture f(1, 1, 6, nBP6);
        f.label(0, 0, 0) = nBP6;
        PoreGrower g(f.v, f.index, f.balls, nBP6);
        for (int pass = 1; pass <= 5; ++pass) {
            // Each pass reads labels from before the pass, so the front moves one voxel per call
            // even though the list runs along the tube. After pass p, voxels 0 to p are labelled.
            EXPECT_EQ(g.grow_pores(), 1u) << nBP6 << " pass " << pass;
            for (int k = 0; k < 6; ++k) EXPECT_EQ(f.label(0, 0, k), k <= pass ? nBP6 : -1) << k;
        }
        // All six voxels are labelled after five passes, so a sixth pass finds nothing.
        EXPECT_EQ(g.grow_pores(), 0u);
    }
}

TEST(GrowPores, MessagesOfOnceAndX3) {
    // Seven voxels. The single growth labels k=1, the first X3 labels k=2, 3 and 4, and the second
    // X3 labels k=5 and 6 and then finds nothing.
    growFixture f(1, 1, 7, 2);
    f.label(0, 0, 0) = 2;
    PoreGrower g(f.v, f.index, f.balls, 2);
    testing::internal::CaptureStdout();
    g.growPoresOnce();
    // growPoresX3 returns its third growth count, the one printed under ngrowX2.
    const uint64_t third = g.growPoresX3();
    const uint64_t last = g.growPoresX3();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  ngrowPors:1    ngrowX3:1,1,  ngrowX2:1    ngrowX3:1,1,  ngrowX2:0  ");
    for (int k = 0; k < 7; ++k) EXPECT_EQ(f.label(0, 0, k), 2);
    EXPECT_EQ(third, 1u);
    EXPECT_EQ(last, 0u);
}

// Nothing is labelled, so no pass changes anything; the expected strings pin each pass's exact tag
// and spacing.
TEST(Passes, NothingToChangePrintsZero) {
    growFixture f(3, 3, 3, 2);
    PoreGrower g(f.v, f.index, f.balls, 2);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { g.medianElem(); }, "  nMedian:0 "},
        {[&] { g.retreatPoresMedian(); }, "  nRetreat:0"},
        {[&] { g.growPoresOnce(); }, "  ngrowPors:0  "},
        {[&] { g.growPoresX3(); }, "  ngrowX3:0,0,  ngrowX2:0  "},
        {[&] { g.growPoresGeneric<medStrict>(); }, "  ngMedStrict: 0 "},
        {[&] { g.growPoresGeneric<median>(); }, "  ngMedian: 0 "},
        {[&] { g.growPoresGeneric<medEqs>(); }, "  ngMedEqs: 0 "},
        {[&] { g.growPoresGeneric<medLoose>(); }, "  ngMedLoose: 0 "},
    };
    for (const auto& [run, text] : cases) {
        testing::internal::CaptureStdout();
        run();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
    }
}

// A stateless 64-bit mixer: equal inputs give equal outputs, so the solid pattern depends only on
// the seed and the coordinates.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A random image (about 30% solid) with random radii, a random ball forest, and 40% of the
// voxels of each 5-voxel cube labelled with the cube's pore.
struct randomCase {
    growFixture f;
    explicit randomCase(uint32_t seed, int n = 14)
        : f(n, n + 1, n + 2, 2, [seed](int i, int j, int k) {
              // The seed, i, j and k are packed into separate bit fields before mixing, and
              // coordinates below 1024 do not overlap. A result mod 10 below 3 marks a voxel
              // solid, about 3 in 10.
              return mix((uint64_t(seed) << 40) ^ (uint64_t(i) << 20) ^ (uint64_t(j) << 10) ^ uint64_t(k)) % 10 < 3;
          }) {
        // Seeded, so two randomCase objects built from one seed are identical, which
        // SameAsPlainRules relies on.
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> r(0.5f, 4.0f);
        std::uniform_int_distribution<int> pick(0, 99);
        for (voxel& v : f.index.voxels) {
            // r lies in [0.5, 4), so R runs from 0.5 to 3.75 in quarter steps; for example, r =
            // 1.37 gives int(5.48) = 5 and R = 1.25.
            v.R = float(int(r(rng) * 4)) / 4;  // quarter steps, so equal radii occur
            // The label is 2 + 16a + 4b + c with a, b, c = i/5, j/5, k/5. For n up to 17 each is
            // at most 3, so every cube's label is distinct, lies in 2 to 65 and is a pore label.
            if (pick(rng) < 40) f.label(v.i, v.j, v.k) = 2 + (v.i / 5) * 16 + (v.j / 5) * 4 + v.k / 5;
        }
        // Reserving 40 keeps emplace_back from reallocating, so parent pointers into balls stay
        // valid.
        f.balls.reserve(40);
        for (int b = 0; b < 40; ++b) {
            // pick/100 chooses a position along the voxel list, so two balls may share a voxel.
            voxel& v = f.index.voxels[std::size_t(pick(rng)) * f.index.voxels.size() / 100];
            medialBall& ball = f.balls.emplace_back(&v);
            // A parent is always an earlier ball (index below b), so every chain ends at a root.
            // Balls 0 to 5, and any ball not given a parent, keep the parent they were built with,
            // which the relabel sweep treats as a root.
            if (b > 5 && pick(rng) < 70) ball.parent = &f.balls[std::size_t(pick(rng) % b)];
        }
    }
};

TEST(Passes, CountIsNumberOfChangedVoxels) {
    for (Pass p : {Pass::Grow, Pass::ModeFilter, Pass::Retreat, Pass::Strict, Pass::Median, Pass::Eqs, Pass::Loose}) {
        // A fresh case for each pass, so every pass starts from the same volume.
        randomCase c(7);
        PoreGrower g(c.f.v, c.f.index, c.f.balls, 2);
        runPass(g, Pass::Grow);  // give the mode filters and the retreat some borders to work on
        const labelVolume before = c.f.v;
        const uint64_t count = runPass(g, p);
        uint64_t changed = 0;
        // Every element, border included, is compared, so a write into the border would also show
        // up in changed.
        for (long long x = 0; x < before.size(); ++x) changed += before.data()[x] != c.f.v.data()[x];
        EXPECT_EQ(count, changed) << passName(p);
        // The count must also be nonzero, so a pass that does nothing cannot meet the equality
        // trivially.
        EXPECT_GT(count, 0u) << passName(p);
    }
}

// ---- schedule --------------------------------------------------------------------------------

// Pass tags in printed order, one list per line.
std::vector<std::vector<std::string>> passTags(const std::string& out) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(out);
    std::string line;
    // ngrowX2 is left out of the alternation, so an X3 pass adds one tag. Relabel and restamp
    // print nothing and add no tag.
    static const std::regex tag("(ngMedStrict|ngMedian|ngMedEqs|ngMedLoose|ngrowPors|ngrowX3|nMedian|nRetreat):");
    while (std::getline(in, line)) {
        // One list per line read, so a line without tags still counts as a step.
        auto& l = lines.emplace_back();
        for (std::sregex_iterator it(line.begin(), line.end(), tag), end; it != end; ++it) l.push_back((*it)[1]);
    }
    return lines;
}

// Expected tags for each schedule step; the relabel and restamp sweeps print nothing and do not
// appear. Step 11 is written with one X, its length when the first X's third growth is already 0.
const char* const scheduleLines[] = {
    "S S S Md S Md S Md S",
    "Md S Md S Md S",
    "E Md S Md Md S E Md Md S",
    "E E E E E L E",
    "E L E L E L E L E L E L",
    "P Md E P Md P P P",
    "P P P Md P P P",
    "P P P P P P",
    "P X X X X",
    "M M M M M",
    "P X P",  // step 11 with a single X
    "R Md E E E Md E E L E L E L E P X E P X",
    "M L",
};

std::vector<std::string> tagsOf(const std::string& signs) {
    static const std::map<std::string, std::string> tags = {
        {"S", "ngMedStrict"}, {"Md", "ngMedian"}, {"E", "ngMedEqs"}, {"L", "ngMedLoose"},
        {"P", "ngrowPors"},   {"X", "ngrowX3"},   {"M", "nMedian"},  {"R", "nRetreat"}};
    std::vector<std::string> out;
    std::istringstream in(signs);
    // tags.at throws on an unknown sign, so a typo in scheduleLines fails the test instead of
    // being skipped.
    for (std::string s; in >> s;) out.push_back(tags.at(s));
    return out;
}

TEST(Schedule, NoBallsPrintsOnlyZerosWithOneX) {
    static const std::map<std::string, std::string> zero = {
        {"S", "  ngMedStrict: 0 "}, {"Md", "  ngMedian: 0 "},        {"E", "  ngMedEqs: 0 "},
        {"L", "  ngMedLoose: 0 "},  {"P", "  ngrowPors:0  "},        {"X", "  ngrowX3:0,0,  ngrowX2:0  "},
        {"M", "  nMedian:0 "},      {"R", "  nRetreat:0"}};
    std::string expect;
    for (const auto& line : scheduleLines) {
        std::istringstream in(line);
        for (std::string s; in >> s;) expect += zero.at(s);
        expect += "\n";
    }
    for (int nBP6 : {2, 6}) {
        // Every fourth diagonal layer is solid; nothing is labelled and there are no balls, so
        // every pass prints zero and the growth loop stops after one X.
        growFixture f(5, 4, 3, nBP6, [](int i, int j, int k) { return (i + j + k) % 4 == 0; });
        const labelVolume before = f.v;
        PoreGrower g(f.v, f.index, f.balls, nBP6);
        testing::internal::CaptureStdout();
        g.growPoresSchedule();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expect);
        // ASSERT stops at the first differing element, so a broken volume gives a single message.
        for (long long x = 0; x < before.size(); ++x) ASSERT_EQ(before.data()[x], f.v.data()[x]) << x;
    }
}

// A tube of 60 voxels grown from one end: the growth loop of step 11 needs many X.
TEST(Schedule, LineStructureWithGrowthLoop) {
    // Only k=0 is labelled, so growth alone spreads the label. The tube's front voxel has a single
    // labelled neighbour, too few for any vote, and no voxel touches a second pore for the mode
    // filter.
    growFixture f(1, 1, 60, 2);
    f.label(0, 0, 0) = 2;
    f.balls.emplace_back(&f.index.voxels[0]);
    PoreGrower g(f.v, f.index, f.balls, 2);
    testing::internal::CaptureStdout();
    g.growPoresSchedule();
    const std::string out = testing::internal::GetCapturedStdout();
    const auto lines = passTags(out);
    // Thirteen lines, one per schedule step, with the last ending in a newline.
    ASSERT_EQ(lines.size(), 13u) << out;
    ASSERT_EQ(out.back(), '\n');
    for (std::size_t s = 0; s < 13; ++s) {
        // Step 11 has a variable number of X and is checked separately below.
        if (s == 10) continue;
        EXPECT_EQ(lines[s], tagsOf(scheduleLines[s])) << "step " << s + 1;
    }
    // Step 11: P, then X until an X's third growth is 0, then P.
    const auto& loop = lines[10];
    ASSERT_GE(loop.size(), 3u);
    EXPECT_EQ(loop.front(), "ngrowPors");
    EXPECT_EQ(loop.back(), "ngrowPors");
    for (std::size_t x = 1; x + 1 < loop.size(); ++x) EXPECT_EQ(loop[x], "ngrowX3");
    std::istringstream in(out);
    std::string line;
    // Leaves line holding the eleventh line, step 11.
    for (int s = 0; s < 11; ++s) std::getline(in, line);
    const std::regex third("ngrowX2:([0-9]+)");
    std::vector<uint64_t> thirds;
    for (std::sregex_iterator it(line.begin(), line.end(), third), end; it != end; ++it)
        thirds.push_back(std::stoull((*it)[1]));
    ASSERT_EQ(thirds.size(), loop.size() - 2);
    // The loop ends on the first X whose third growth is 0, and every earlier X grew in its third
    // step.
    EXPECT_EQ(thirds.back(), 0u);
    for (std::size_t x = 0; x + 1 < thirds.size(); ++x) EXPECT_GT(thirds[x], 0u);
    EXPECT_GT(thirds.size(), 1u) << "the fixture should need more than one X";
    // The closing growth finds nothing left, and its text fills the last 15 characters of the
    // line: two spaces, "ngrowPors:", "0", two spaces.
    EXPECT_EQ(line.rfind("  ngrowPors:0  "), line.size() - 15);
}

TEST(Schedule, RelabelSweepAndRootRestamp) {
    growFixture f(4, 4, 4, 2);
    // Reserving keeps the parent pointers taken by later balls valid.
    f.balls.reserve(6);
    auto ball = [&](int i, int j, int k, int parent) -> medialBall& {
        medialBall& b = f.balls.emplace_back(f.index.voxelAt(i, j, k));
        if (parent >= 0) b.parent = &f.balls[std::size_t(parent)];
        return b;
    };
    // Two trees: balls 0 -> 1 -> 2 rooted at (0,0,0), and balls 3 -> 4 rooted at (3,3,3).
    ball(0, 0, 0, -1);  // root 0: the retreat left it unassigned
    ball(1, 0, 0, 0);
    ball(2, 0, 0, 1);
    ball(3, 3, 3, -1);  // root 1: a mode filter gave it pore 9
    ball(3, 3, 2, 3);
    f.label(0, 0, 0) = -1;
    f.label(1, 0, 0) = 2;
    f.label(2, 0, 0) = 2;
    f.label(3, 3, 3) = 9;
    f.label(3, 3, 2) = 3;
    PoreGrower g(f.v, f.index, f.balls, 2);
    // Each ball's centre takes its root's centre label: balls 1 and 2 take the root's -1, and ball
    // 4 takes 9.
    g.relabelBallCentres();
    EXPECT_EQ(f.label(1, 0, 0), -1);
    EXPECT_EQ(f.label(2, 0, 0), -1);
    EXPECT_EQ(f.label(3, 3, 2), 9);
    // Roots get consecutive labels from first in ball order, so root 0 gets 2 and root 1 gets 3.
    // Non-root centres keep what the sweep gave them.
    g.restampRoots();
    EXPECT_EQ(f.label(0, 0, 0), 2);
    EXPECT_EQ(f.label(3, 3, 3), 3);
    EXPECT_EQ(f.label(1, 0, 0), -1);
    EXPECT_EQ(f.label(3, 3, 2), 9);
}

// A root's -1 spread by the relabel sweep reaches voxels that were labelled before; the
// filling passes that follow must see them.
TEST(Schedule, VoxelsUnassignedBetweenPassesAreFilledLater) {
    // k = 0: an isolated root centre, unassigned; k = 1 solid; k = 2..6 pore 2, its child at k = 4.
    growFixture f(1, 1, 7, 2, [](int, int, int k) { return k == 1; });
    for (int k = 2; k < 7; ++k) f.label(0, 0, k) = 2;
    f.balls.reserve(2);
    medialBall& root = f.balls.emplace_back(f.index.voxelAt(0, 0, 0));
    f.balls.emplace_back(f.index.voxelAt(0, 0, 4)).parent = &root;
    PoreGrower g(f.v, f.index, f.balls, 2);
    // k=0's only tube neighbour, k=1, is solid, and no other voxel is unassigned, so nothing
    // grows.
    EXPECT_EQ(g.grow_pores(), 0u);
    // The child centre at k=4 takes its root's -1.
    g.relabelBallCentres();
    ASSERT_EQ(f.label(0, 0, 4), -1);
    testing::internal::CaptureStdout();
    // k=4 now has 2 on both sides: medLoose lists 2 and 2, reaches count 2 and fills it, the only
    // change.
    EXPECT_EQ(g.growPoresGeneric<medLoose>(), 1u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.label(0, 0, 4), 2);

    // The same after the retreat: (0,0,3) touches its pore 2 and pore 5, then grows into 5,
    // the first pore-labelled neighbour.
    f.label(0, 0, 2) = 5;
    // k=3 now touches its own pore 2 at k=4 and pore 5 at k=2.
    EXPECT_EQ(g.grow_pores(), 0u);
    testing::internal::CaptureStdout();
    g.retreatPoresMedian();
    // Only k=3 touches two pores. k=2 has no own neighbour, and k=4 sees only 2.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  nRetreat:1");
    ASSERT_EQ(f.label(0, 0, 3), -1);
    // Growth tries the k-1 neighbour first, so k=3 joins pore 5.
    EXPECT_EQ(g.grow_pores(), 1u);
    EXPECT_EQ(f.label(0, 0, 3), 5);
    EXPECT_EQ(f.label(0, 0, 0), -1);
}

// The passes written out plainly from their rules: a copy of the volume as the snapshot,
// every listed voxel in list order, radii through voxelAt.
struct plainGrower {
    // f is the volume, voxel list and balls being changed; first is the first pore label; out
    // collects text in the grower's format.
    growFixture& f;
    int first;
    std::ostringstream out;

    // Reads the six neighbour labels from the snapshot s, in neighbourOffsets order. Because of
    // the padding, grid-edge voxels read border elements.
    std::array<int, 6> nbrs(const labelVolume& s, const voxel& v) {
        std::array<int, 6> a{};
        for (int q = 0; q < 6; ++q) {
            const auto& o = PoreGrower::neighbourOffsets[std::size_t(q)];
            a[std::size_t(q)] = s(v.i + 1 + o[0], v.j + 1 + o[1], v.k + 1 + o[2]);
        }
        return a;
    }
    // Counting through a std::map makes ties go to the smallest label. An empty list gives count 0
    // and label 0, and every caller returns before using that.
    static int mode(const std::vector<int>& list, int& count) {
        std::map<int, int> counts;
        for (int L : list) ++counts[L];
        int best = 0, label = 0;
        for (auto [L, c] : counts)  // ascending labels: the first of the largest count wins
            if (c > best) best = c, label = L;
        count = best;
        return label;
    }
    template <class Rule>
    uint64_t pass(Rule rule) {
        // Each rule reads the copy s and writes the live volume, so no voxel sees a change made
        // earlier in the same pass.
        const labelVolume s = f.v;
        uint64_t n = 0;
        for (const voxel& v : f.index.voxels) {
            int& own = f.v(v.i + 1, v.j + 1, v.k + 1);
            const int g = s(v.i + 1, v.j + 1, v.k + 1);
            int label;
            // Each rule returns true only when it sets a label different from g, so n counts
            // changed voxels.
            if (rule(v, g, nbrs(s, v), label)) own = label, ++n;
        }
        return n;
    }
    uint64_t grow() {
        // An unassigned voxel takes the first neighbour label at or above first, in neighbour
        // order.
        return pass([&](const voxel&, int g, const std::array<int, 6>& a, int& label) {
            if (g != -1) return false;
            for (int L : a)
                if (L >= first) return label = L, true;
            return false;
        });
    }
    void modeFilter() {
        // A pore voxel changes to the most frequent other pore label only when that label appears
        // more often among the neighbours than the voxel's own label.
        out << "  nMedian:" << pass([&](const voxel&, int g, const std::array<int, 6>& a, int& label) {
            if (g < first) return false;
            int same = 0;
            std::vector<int> list;
            for (int L : a) {
                if (L == g) ++same;
                else if (L >= first) list.push_back(L);
            }
            // Also covers an empty list, so mode never sees one.
            if (same >= int(list.size())) return false;
            int count;
            label = mode(list, count);
            return same < count;
        }) << " ";
    }
    void retreat() {
        // A pore voxel touching both its own pore and another pore becomes -1; border values and
        // -1 count as neither.
        out << "  nRetreat:" << pass([&](const voxel&, int g, const std::array<int, 6>& a, int& label) {
            if (g < first) return false;
            int same = 0, other = 0;
            for (int L : a) same += L == g, other += L != g && L >= first;
            label = -1;
            return same >= 1 && other >= 1;
        });
    }
    void vote(GrowStrategy S) {
        static const char* text[] = {"  ngMedStrict: ", "  ngMedian: ", "  ngMedEqs: ", "  ngMedLoose: "};
        // text is indexed by S's value.
        out << text[S] << pass([&](const voxel& v, int g, const std::array<int, 6>& a, int& label) {
            if (g != -1) return false;
            std::vector<int> list;
            int supporters = 0;
            for (int q = 0; q < 6; ++q) {
                const int L = a[std::size_t(q)];
                if (L < first) continue;
                const auto& o = PoreGrower::neighbourOffsets[std::size_t(q)];
                const float Rn = f.index.voxelAt(v.i + o[0], v.j + o[1], v.k + o[2])->R;
                // medLoose takes every labelled neighbour, medEqs those with radius at least the
                // centre's, and median and medStrict those with a strictly larger radius.
                if (S == medLoose || (S == medEqs && Rn >= v.R) || ((S == median || S == medStrict) && Rn > v.R))
                    list.push_back(L);
                // Supporters are labelled neighbours with radius at least the centre's, whatever S
                // is; only medStrict uses the count.
                supporters += Rn >= v.R;
            }
            if (S == medStrict && supporters < 3) return false;
            if (list.size() < 2) return false;
            int count;
            label = mode(list, count);
            // medStrict needs the winning label three times; the other strategies need it twice.
            return count >= (S == medStrict ? 3 : 2);
        }) << " ";
    }
    uint64_t x3() {
        // Three growth passes in a row; the returned value is the third count, printed under
        // ngrowX2.
        const uint64_t a = grow(), b = grow(), c = grow();
        out << "  ngrowX3:" << a << "," << b << ",  ngrowX2:" << c << "  ";
        return c;
    }
    void relabel() {
        for (const medialBall& b : f.balls) {
            const medialBall* r = &b;
            while (r->parent != r) r = r->parent;
            // Reads and writes the live volume, in ball order.
            centreElement(f.v, b) = centreElement(f.v, *r);
        }
    }
    void restamp() {
        // Roots get first, first+1 and so on, in ball-list order.
        int d = first;
        for (const medialBall& b : f.balls)
            if (b.parent == &b) centreElement(f.v, b) = d++;
    }
    void schedule() {
        // Xs: X until its third growth is 0; Rel: relabel sweep; Rst: root re-stamp.
        static const char* const plan[] = {
            "S S S Md S Md S Md S", "Md S Md S Md S", "E Md S Md Md S E Md Md S", "E E E E E L E",
            "E L E L E L E L E L E L", "P Md E P Md P P P", "P P P Md P P P", "P P P P P P", "P X X X X",
            "M M M M M", "P Xs P", "R Rel Md E E E Md E E L E L E L E P X E P X", "M Rel L Rst"};
        for (const char* line : plan) {
            std::istringstream in(line);
            for (std::string sign; in >> sign;) {
                if (sign == "S") vote(medStrict);
                if (sign == "Md") vote(median);
                if (sign == "E") vote(medEqs);
                if (sign == "L") vote(medLoose);
                if (sign == "P") out << "  ngrowPors:" << grow() << "  ";
                if (sign == "X") x3();
                if (sign == "Xs")
                    while (x3() != 0) {
                    }
                if (sign == "M") modeFilter();
                if (sign == "R") retreat();
                if (sign == "Rel") relabel();
                if (sign == "Rst") restamp();
            }
            // Each step ends its own line.
            out << "\n";
        }
    }
};

// The grower gives what the plain rules give, pass by pass through the whole schedule.
TEST(Schedule, SameAsPlainRules) {
    for (uint32_t seed : {21u, 22u, 23u}) {
        // Two identical cases per seed: one for the grower and one for the reference.
        randomCase mine(seed, 15), plain(seed, 15);
        PoreGrower g(mine.f.v, mine.f.index, mine.f.balls, 2);
        testing::internal::CaptureStdout();
        g.growPoresSchedule();
        const std::string out = testing::internal::GetCapturedStdout();
        plainGrower ref{plain.f, 2, {}};
        ref.schedule();
        // The printed text and every label element must match.
        EXPECT_EQ(out, ref.out.str()) << "seed " << seed;
        for (long long x = 0; x < mine.f.v.size(); ++x)
            ASSERT_EQ(mine.f.v.data()[x], plain.f.v.data()[x]) << "seed " << seed << " element " << x;
    }
}

// The labels and every printed count are the same for any thread count.
TEST(Schedule, SameResultForThreadCounts) {
    // nThreads is global, so it is saved here and restored after the loop.
    const int saved = nThreads;
    for (uint32_t seed : {3u, 5u}) {
        std::string firstOut;
        labelVolume firstV;
        for (int threads : {1, 2, 8}) {
            // Dropping the pool lets the next pass build one with the new nThreads, which the size
            // check below confirms.
            destroyThreadPool();
            nThreads = threads;
            randomCase c(seed, 17);
            PoreGrower g(c.f.v, c.f.index, c.f.balls, 2);
            testing::internal::CaptureStdout();
            g.growPoresSchedule();
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_EQ(long(threadPool->get_thread_count()), threads);
            // The single-thread run is the baseline the others must match.
            if (threads == 1) {
                firstOut = out;
                firstV = c.f.v;
                continue;
            }
            EXPECT_EQ(out, firstOut) << "seed " << seed << " threads " << threads;
            for (long long x = 0; x < firstV.size(); ++x)
                ASSERT_EQ(firstV.data()[x], c.f.v.data()[x]) << "seed " << seed << " threads " << threads;
        }
    }
    // Drops the 8-thread pool so that later tests get a pool built with the restored count.
    destroyThreadPool();
    nThreads = saved;
}

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/blockNetwork.hpp"
#include "tables/statoil.hpp"

namespace {

// A network built by hand: the working object only needs a mask with a pore and a solid
// voxel; the records the tables stage reads are filled in directly.
struct netFixture {
    inputSettings s;
    poreMask mask;
    poreImage img;
    std::unique_ptr<blockNetwork> net;

    static poreMask twoVoxelKinds(uint64_t n) {
        std::vector<unsigned char> bytes(n, 0);
        bytes[0] = 1;
        return packPoreMask(bytes.data(), n);
    }

    explicit netFixture(int32_t nk = 50, float dx = 1.0f, int32_t nBP6 = 2, int32_t ni = 20, int32_t nj = 20)
        : mask(twoVoxelKinds(uint64_t(ni) * nj * nk)), img(mask, ni, nj, nk) {
        s.ni = ni;
        s.nj = nj;
        s.nk = nk;
        s.dx = dx;
        s.nBP6 = nBP6;
        net = std::make_unique<blockNetwork>(s, img);
        net->vxls.voxels.reserve(4096);
        net->balls.reserve(4096);
        net->boundaryBalls.reserve(8);
        net->iFirstPore = nBP6;
        for (int32_t p = 0; p < nBP6; ++p) {
            net->boundaryBalls.emplace_back();
            net->pores.push_back(poreNE{0, {}, &net->boundaryBalls.back()});
        }
    }

    medialBall* ball(float ci, float cj, float ck, float R) {
        medialBall& b = net->balls.emplace_back();
        b.ci = ci;
        b.cj = cj;
        b.ck = ck;
        b.R = R;
        return &b;
    }
    // Sets a boundary pore's ball (labels 2 to 5 with six boundary pores).
    void boundaryBall(int32_t label, float ci, float cj, float ck, float R, int32_t nVxls) {
        medialBall& b = net->boundaryBalls[label];
        b.ci = ci;
        b.cj = cj;
        b.ck = ck;
        b.R = R;
        net->pores[label].nVxls = nVxls;
    }
    int32_t pore(medialBall* b, int32_t nVxls) {
        net->pores.push_back(poreNE{nVxls, {}, b});
        return int32_t(net->pores.size()) - 1;
    }
    voxel* faceVoxel(medialBall* b) {
        net->vxls.voxels.push_back(voxel{0, 0, 0, b->R, b});
        return &net->vxls.voxels.back();
    }
    // side0 is null for a throat to the inlet or the outlet.
    int32_t throat(int32_t p1, int32_t p2, std::array<float, 3> area, medialBall* side1,
                   medialBall* side0 = nullptr) {
        throatNE& t = net->throats.emplace_back();
        t.pore1 = p1;
        t.pore2 = p2;
        t.nVxls = 0;
        for (int a = 0; a < 3; ++a) t.area[a] = area[a];
        if (side0) t.toxls[0].push_back(faceVoxel(side0));
        t.toxls[1].push_back(faceVoxel(side1));
        return int32_t(net->throats.size()) - 1;
    }
    // Numbers the throats and fills the neighbour maps as the throat stage does.
    blockNetwork& finish() {
        for (size_t t = 0; t < net->throats.size(); ++t) {
            throatNE& th = net->throats[t];
            th.index = int32_t(t);
            net->pores[th.pore1].nbrThroats.insert({th.pore2, int32_t(t)});
            net->pores[th.pore2].nbrThroats.insert({th.pore1, int32_t(t)});
        }
        net->nPores = int32_t(net->pores.size());
        net->nThroats = int32_t(net->throats.size());
        net->nElems = net->nPores + net->nThroats;
        return *net;
    }
};

struct properties {
    std::vector<double> G, L, l1, l2, lt, poreG;
    std::string out;
};

properties runCalcThroats(blockNetwork& net) {
    const size_t n = size_t(net.nThroats);
    properties r{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                 std::vector<double>(n), std::vector<double>(n), std::vector<double>(size_t(net.nPores)), {}};
    testing::internal::CaptureStdout();
    calcThroats(net, r.G, r.L, r.l1, r.l2, r.lt);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

properties runBothPhases(blockNetwork& net) {
    properties r = runCalcThroats(net);
    calcPores(net, r.G, r.poreG);
    return r;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------- calcThroats

struct sideBall {
    int32_t label;  // 0 inlet, 1 outlet, 2 or more a pore with the ball below
    float ci = 0, cj = 0, ck = 0, R = 0;
};

struct throatCase {
    const char* name;
    int32_t nk;
    std::array<float, 4> throatBall;  // ci, cj, ck, R of the pore2 side's first voxel
    sideBall side1, side2;
    std::array<float, 3> area;
    float area0After;
    double G, L, l1, l2, lt;
    int nShort;
};

void PrintTo(const throatCase& c, std::ostream* os) { *os << c.name; }

class ThroatProperties : public testing::TestWithParam<throatCase> {};

TEST_P(ThroatProperties, LengthsShapeFactorAndAreaFix) {
    const throatCase& c = GetParam();
    netFixture f(c.nk);
    // Sides of label 2 or more become pores 2 and 3 in order; 0 and 1 are the inlet and outlet.
    const sideBall* sides[2] = {&c.side1, &c.side2};
    std::vector<int32_t> labels;
    for (const sideBall* sb : sides)
        if (sb->label >= 2) labels.push_back(f.pore(f.ball(sb->ci, sb->cj, sb->ck, sb->R), 10));
    medialBall* tb = f.ball(c.throatBall[0], c.throatBall[1], c.throatBall[2], c.throatBall[3]);
    const int32_t p1 = c.side1.label >= 2 ? labels.front() : c.side1.label;
    const int32_t p2 = labels.back();
    f.throat(p1, p2, c.area, tb, p1 >= 2 ? tb : nullptr);
    blockNetwork& net = f.finish();

    const properties r = runCalcThroats(net);
    EXPECT_EQ(net.throats[0].area[0], c.area0After);
    EXPECT_NEAR(r.G[0], c.G, c.G * 1e-7);
    EXPECT_NEAR(r.L[0], c.L, 1e-12);
    EXPECT_NEAR(r.l1[0], c.l1, 1e-12);
    EXPECT_NEAR(r.l2[0], c.l2, 1e-12);
    EXPECT_NEAR(r.lt[0], c.lt, 1e-12);
    EXPECT_NE(r.out.find(" P1-to-P2 length < 3    for " + std::to_string(c.nShort) + " throats\n"),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThroatProperties,
    testing::Values(
        // inlet to pore 2: d1 = 1.5, d2 = 4, r = 1.2
        throatCase{"inletWorkedExample", 50, {10.5f, 10.5f, 1.5f, 1.2f}, {0}, {2, 10.5f, 10.5f, 5.5f, 3.0f},
                   {-12, 0, 0}, -12, 0.03, 5.5, 1.0, 2.68, 1.82, 0},
        // outlet side: d1 = nk - ck = 2.5
        throatCase{"outlet", 20, {4.5f, 4.5f, 17.5f, 2.0f}, {1}, {2, 4.5f, 4.5f, 13.5f, 3.0f},
                   {0, 0, 13}, 0, 1.0 / 13, 6.5, 1.0, 2.68, 2.82, 0},
        // all three components 0: area (0.1, 0, 0), G above 0.6 before the limits
        throatCase{"zeroArea", 50, {5.5f, 5.5f, 9.5f, 1.0f}, {2, 5.5f, 5.5f, 5.5f, 2.0f},
                   {2, 5.5f, 5.5f, 13.5f, 2.0f}, {0, 0, 0}, 0.1f, 0.079, 8.0, 2.68, 2.68, 2.64, 0},
        // d1 + d2 = 2.5: L floored, l1 and l2 from the unfloored distances
        throatCase{"shortThroat", 50, {5.5f, 5.5f, 9.5f, 1.0f}, {2, 5.5f, 5.5f, 8.5f, 2.0f},
                   {2, 5.5f, 5.5f, 11.0f, 2.0f}, {0, 5, 0}, 0, 0.05, 3.01, 0.67, 1.005, 1.335, 1},
        // inlet at distance 0 and pore at 3: lt = 3 - 1 - 2.01 < 0 becomes 1
        throatCase{"throatLengthFloor", 50, {5.5f, 5.5f, 0.0f, 1.0f}, {0}, {2, 5.5f, 5.5f, 3.0f, 2.0f},
                   {5, 0, 0}, 5, 0.05, 3.0, 1.0, 2.01, 1.0, 0},
        // distance in i, j and k: sqrt(3^2 + 4^2 + 12^2) = 13
        throatCase{"diagonalDistance", 50, {5.5f, 5.5f, 20.5f, 1.0f}, {2, 17.5f, 9.5f, 17.5f, 2.0f},
                   {2, 5.5f, 5.5f, 10.5f, 2.0f}, {3, 0, 4}, 3, 0.05, 23.0, 8.71, 6.7, 7.59, 0},
        // the radius rule: the throat ball floored at 0.5
        throatCase{"smallThroatBall", 50, {5.5f, 5.5f, 9.5f, 0.3f}, {2, 5.5f, 5.5f, 5.5f, 2.0f},
                   {2, 5.5f, 5.5f, 13.5f, 2.0f}, {5, 0, 0}, 5, 0.0125, 8.0, 2.68, 2.68, 2.64, 0},
        // ... a small pore1 ball floored at 1, below the throat ball
        throatCase{"smallPore1", 50, {5.5f, 5.5f, 9.5f, 2.0f}, {2, 5.5f, 5.5f, 5.5f, 0.8f},
                   {2, 5.5f, 5.5f, 13.5f, 5.0f}, {5, 0, 0}, 5, 0.05, 8.0, 2.68, 2.68, 2.64, 0},
        // ... the pore2 ball the smallest of the three
        throatCase{"pore2Smallest", 50, {5.5f, 5.5f, 9.5f, 4.0f}, {2, 5.5f, 5.5f, 5.5f, 3.0f},
                   {2, 5.5f, 5.5f, 13.5f, 2.5f}, {7, 24, 0}, 7, 0.0625, 8.0, 2.68, 2.68, 2.64, 0},
        // G exactly 0.09 is halved; G exactly 0.01 stays (r = 0.75)
        throatCase{"exactlyUpperLimit", 50, {5.5f, 5.5f, 9.5f, 0.75f}, {2, 5.5f, 5.5f, 5.5f, 2.0f},
                   {2, 5.5f, 5.5f, 13.5f, 2.0f}, {1.5625f, 0, 0}, 1.5625f, 0.045, 8.0, 2.68, 2.68, 2.64, 0},
        throatCase{"exactlyLowerLimit", 50, {5.5f, 5.5f, 9.5f, 0.75f}, {2, 5.5f, 5.5f, 5.5f, 2.0f},
                   {2, 5.5f, 5.5f, 13.5f, 2.0f}, {14.0625f, 0, 0}, 14.0625f, 0.01, 8.0, 2.68, 2.68, 2.64, 0},
        // above the range: half of G, at most 0.079
        throatCase{"aboveRangeHalved", 50, {5.5f, 5.5f, 9.5f, 1.0f}, {2, 5.5f, 5.5f, 5.5f, 2.0f},
                   {2, 5.5f, 5.5f, 13.5f, 2.0f}, {0, 2, 0}, 0, 0.0625, 8.0, 2.68, 2.68, 2.64, 0}),
    [](const testing::TestParamInfo<throatCase>& i) { return std::string(i.param.name); });

TEST(ThroatProperties, WorkedExampleFollowsTheFloatSteps) {
    netFixture f(50);
    const int32_t p = f.pore(f.ball(10.5f, 10.5f, 5.5f, 3.0f), 100);
    f.throat(0, p, {-12, 0, 0}, f.ball(10.5f, 10.5f, 1.5f, 1.2f));
    const properties r = runCalcThroats(f.finish());
    // r is the float 1.2f, squared in double; the lengths are plain double products.
    EXPECT_EQ(r.G[0], double(1.2f) * double(1.2f) * 0.25 / 12.0);
    EXPECT_NE(r.G[0], 1.2 * 1.2 * 0.25 / 12.0);
    EXPECT_EQ(r.L[0], 5.5);
    EXPECT_EQ(r.l2[0], 0.67 * 4.0);
    EXPECT_EQ(r.lt[0], (5.5 - 1.0) - 0.67 * 4.0);
}

TEST(ThroatProperties, FixedAreaIsSeenByThePoreSplit) {
    // With the fixed area (0.1, 0, 0) the pore hands 0.1 / F of its voxels to the throat;
    // an unfixed zero area would hand it nothing and change the pore's g.
    netFixture f(50);
    const int32_t a = f.pore(f.ball(5.5f, 5.5f, 5.5f, 2.0f), 1000);
    const int32_t b = f.pore(f.ball(5.5f, 5.5f, 13.5f, 2.0f), 10);
    f.throat(a, b, {0, 0, 0}, f.ball(5.5f, 5.5f, 9.5f, 1.0f), f.ball(5.5f, 5.5f, 9.5f, 1.0f));
    blockNetwork& net = f.finish();
    const properties r = runBothPhases(net);
    EXPECT_NEAR(r.poreG[a], 0.079, 1e-12);
    // q = 1 / 0.079 = 12.658..., F = q + 0.1: the pore keeps 992 and the throat gets 7.
    EXPECT_EQ(net.pores[a].nVxls, 992);
    EXPECT_EQ(net.throats[0].nVxls, 7);
}

// ---------------------------------------------------------------- statistics lines

struct statsCase {
    const char* name;
    // areas of throats between pores 2 and 3 with a throat ball of radius 1 (r = 1, G = 0.25 / A)
    std::vector<std::array<float, 3>> areas;
    std::string expected;  // everything after the heading line
};

void PrintTo(const statsCase& c, std::ostream* os) { *os << c.name; }

class ThroatStatistics : public testing::TestWithParam<statsCase> {};

TEST_P(ThroatStatistics, LinesAfterTheHeading) {
    const statsCase& c = GetParam();
    netFixture f(50);
    const int32_t a = f.pore(f.ball(5.5f, 5.5f, 5.5f, 2.0f), 100);
    const int32_t b = f.pore(f.ball(5.5f, 5.5f, 13.5f, 2.0f), 100);
    for (const auto& area : c.areas) f.throat(a, b, area, f.ball(5.5f, 5.5f, 9.5f, 1.0f), f.ball(5.5f, 5.5f, 9.5f, 1.0f));
    const properties r = runCalcThroats(f.finish());
    EXPECT_EQ(r.out, "\ncalcThroats:\n" + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThroatStatistics,
    testing::Values(
        // sums 12, -3, 0: every field two characters wide
        statsCase{"checkSumWidths",
                  {{12, -5, 0}, {0, 2, 0}},
                  " P1-to-P2 length < 3    for 0 throats\n"
                  " shapefactor: belowAllowedG 0%   aboveAllowedG 13.3333%\n"
                  " checkSumAt: 12 -3  0\n"
                  "calc Pores\n"},
        // the fixed component enters the sums
        statsCase{"zeroAreaFixed",
                  {{0, 0, 0}},
                  " P1-to-P2 length < 3    for 0 throats\n"
                  " shapefactor: belowAllowedG 0%   aboveAllowedG 100%\n"
                  " checkSumAt: 0.1   0   0\n"
                  "calc Pores\n"},
        statsCase{"wideNegativeSum",
                  {{0, 0, -20}, {3, 4, 0}},
                  " P1-to-P2 length < 3    for 0 throats\n"
                  " shapefactor: belowAllowedG 0%   aboveAllowedG 0%\n"
                  " checkSumAt:   3   4 -20\n"
                  "calc Pores\n"}),
    [](const testing::TestParamInfo<statsCase>& i) { return std::string(i.param.name); });

TEST(ThroatStatistics, BelowRangeShareAndNoThroats) {
    {
        // G = 0.25 / 100 falls below the range and takes a draw; the other throat stays.
        netFixture f(50);
        const int32_t a = f.pore(f.ball(5.5f, 5.5f, 5.5f, 2.0f), 100);
        const int32_t b = f.pore(f.ball(5.5f, 5.5f, 13.5f, 2.0f), 100);
        f.throat(a, b, {60, 80, 0}, f.ball(5.5f, 5.5f, 9.5f, 1.0f), f.ball(5.5f, 5.5f, 9.5f, 1.0f));
        f.throat(a, b, {0, 0, 5}, f.ball(5.5f, 5.5f, 9.5f, 1.0f), f.ball(5.5f, 5.5f, 9.5f, 1.0f));
        const properties r = runCalcThroats(f.finish());
        EXPECT_NE(r.out.find(" shapefactor: belowAllowedG 95.2381%   aboveAllowedG 0%\n"), std::string::npos)
            << r.out;
        EXPECT_GE(r.G[0], 0.01);
        EXPECT_LE(r.G[0], 0.0625);
        EXPECT_NE(r.G[0], 0.0025);
    }
    {
        netFixture f(50);
        f.pore(f.ball(5.5f, 5.5f, 5.5f, 2.0f), 100);
        const properties r = runCalcThroats(f.finish());
        const auto lines = linesOf(r.out);
        ASSERT_EQ(lines.size(), 6u) << r.out;
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1], "calcThroats:");
        EXPECT_EQ(lines[2], " P1-to-P2 length < 3    for 0 throats");
        EXPECT_TRUE(lines[3].starts_with(" shapefactor: belowAllowedG ")) << lines[3];
        EXPECT_NE(lines[3].find("nan%   aboveAllowedG "), std::string::npos) << lines[3];
        EXPECT_EQ(lines[4], " checkSumAt: 0 0 0");
        EXPECT_EQ(lines[5], "calc Pores");
    }
}

// ---------------------------------------------------------------- drawn shape factors

// The first samples over std::mt19937 seeded with 42, computed independently of this code
// (a separate generator implementation, the polar method and the canonical values as
// (hi * 2^32 + lo) * 2^-64): y then x of each accepted pair.
constexpr double firstSamples[] = {0.027811034409871916, 0.03447145668557001,  0.03421163034791389,
                                   0.03980281326385047,  0.02551983204219569,  0.030474080156472787};

template <class F>
void inFreshThread(F&& body) {
    std::thread worker(std::forward<F>(body));
    worker.join();
}

// Other tests in this process may have left a saved sample behind; a fresh thread's first
// draw then returns it, without touching its generator.
void consumeSavedSample() {
    inFreshThread([] {
        double s = drawShapeFactor();
        if (s != firstSamples[0]) s = drawShapeFactor();
        ASSERT_EQ(s, firstSamples[0]);
        ASSERT_EQ(drawShapeFactor(), firstSamples[1]);
    });
}

TEST(DrawShapeFactor, FirstSamplesInAFreshThread) {
    consumeSavedSample();
    std::vector<double> drawn;
    inFreshThread([&] {
        for (size_t i = 0; i < std::size(firstSamples); ++i) drawn.push_back(drawShapeFactor());
    });
    ASSERT_EQ(drawn.size(), std::size(firstSamples));
    for (size_t i = 0; i < drawn.size(); ++i) EXPECT_EQ(drawn[i], firstSamples[i]) << i;
}

// A network whose one throat falls below the allowed range and so takes one draw.
double drawnThroatG() {
    netFixture f(50);
    const int32_t a = f.pore(f.ball(5.5f, 5.5f, 5.5f, 2.0f), 100);
    const int32_t b = f.pore(f.ball(5.5f, 5.5f, 13.5f, 2.0f), 100);
    f.throat(a, b, {100, 0, 0}, f.ball(5.5f, 5.5f, 9.5f, 0.3f), f.ball(5.5f, 5.5f, 9.5f, 0.3f));
    return runCalcThroats(f.finish()).G[0];
}

TEST(DrawShapeFactor, LaterExtractionsContinueTheSequence) {
    consumeSavedSample();
    std::vector<double> G;
    inFreshThread([&] {
        for (int call = 0; call < 3; ++call) G.push_back(drawnThroatG());
    });
    ASSERT_EQ(G.size(), 3u);
    EXPECT_EQ(G[0], firstSamples[0]);
    EXPECT_EQ(G[1], firstSamples[1]);
    EXPECT_EQ(G[2], firstSamples[2]);
    // The saved x of the third pair is shared by the whole process: a new thread gets it first,
    // then starts its own generator from the seed.
    double next = 0, after = 0;
    inFreshThread([&] {
        next = drawShapeFactor();
        after = drawShapeFactor();
    });
    EXPECT_EQ(next, firstSamples[3]);
    EXPECT_EQ(after, firstSamples[0]);
    consumeSavedSample();
}

struct drawLimitCase {
    double draw, G;
};

void PrintTo(const drawLimitCase& c, std::ostream* os) { *os << "draw " << c.draw; }

class DrawnShapeFactorLimits : public testing::TestWithParam<drawLimitCase> {};

TEST_P(DrawnShapeFactorLimits, Rule) { EXPECT_EQ(limitDrawnShapeFactor(GetParam().draw), GetParam().G); }

INSTANTIATE_TEST_SUITE_P(Cases, DrawnShapeFactorLimits,
                         testing::Values(drawLimitCase{0.049, 0.049},
                                         drawLimitCase{std::nextafter(0.049, 1.0), 0.0625},
                                         drawLimitCase{0.07, 0.0625}, drawLimitCase{0.03, 0.03},
                                         drawLimitCase{0.01, 0.01},
                                         drawLimitCase{std::nextafter(0.01, 0.0), 0.01},
                                         drawLimitCase{-0.02, 0.01}));

// ---------------------------------------------------------------- calcPores

TEST(PoreSplit, DefaultShapeFactorIsTheDoubleAboveAFifth) {
    EXPECT_EQ(defaultPoreG, std::nextafter(0.05, 1.0));
}

struct splitCase {
    const char* name;
    float R;
    int32_t nVxls;
    std::vector<std::array<float, 3>> throatAreas;  // throats from the pore to fresh neighbours
    std::vector<double> throatG;
    double g;
    int32_t kept;
    std::vector<int32_t> throatVxls;
};

void PrintTo(const splitCase& c, std::ostream* os) { *os << c.name; }

class PoreSplit : public testing::TestWithParam<splitCase> {};

TEST_P(PoreSplit, KeepsItsShareAndHandsOutTheRest) {
    const splitCase& c = GetParam();
    netFixture f(50);
    const int32_t p = f.pore(f.ball(5.5f, 5.5f, 5.5f, c.R), c.nVxls);
    // Throats to the inlet and the outlet: only p is split, so the throats get p's shares alone.
    for (size_t t = 0; t < c.throatAreas.size(); ++t)
        f.throat(int32_t(t), p, c.throatAreas[t], f.ball(5.5f, 5.5f, 0.5f, 1.0f));
    blockNetwork& net = f.finish();
    net.pores[0].nVxls = 7;
    net.pores[1].nVxls = 9;
    std::vector<double> poreG(size_t(net.nPores));
    calcPores(net, c.throatG, poreG);
    EXPECT_NEAR(poreG[p], c.g, 1e-15);
    EXPECT_EQ(net.pores[p].nVxls, c.kept);
    for (size_t t = 0; t < c.throatVxls.size(); ++t) EXPECT_EQ(net.throats[t].nVxls, c.throatVxls[t]) << t;
    // The inlet and outlet are never split.
    EXPECT_EQ(net.pores[0].nVxls, 7);
    EXPECT_EQ(net.pores[1].nVxls, 9);
    EXPECT_EQ(poreG[0], 0.0);
    EXPECT_EQ(poreG[1], 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoreSplit,
    testing::Values(
        // g = 0.03, q = 100/3, F = 115/3: 86 kept, 13 to the throat, one lost to truncation
        splitCase{"oneThroat", 2.0f, 100, {{3, 0, 4}}, {0.03}, 0.03, 86, {13}},
        // weights 5 and 13: g = (0.15 + 0.65) / 18, q = 2.25 / g = 50.625, F = 68.625
        splitCase{"twoThroatsByArea", 3.0f, 1000, {{3, 0, 4}, {0, 12, 5}}, {0.03, 0.05}, 0.8 / 18, 737, {72, 189}},
        // no neighbours: q n / (q + 1e-36) is just below 3 for radius 2.5
        splitCase{"noNeighboursLosesOne", 2.5f, 3, {}, {}, defaultPoreG, 2, {}},
        splitCase{"noNeighboursKeepsAll", 2.0f, 3, {}, {}, defaultPoreG, 3, {}},
        // no voxels: split as one voxel
        splitCase{"emptyPoreCountsOne", 2.0f, 0, {}, {}, defaultPoreG, 1, {}},
        splitCase{"negativeCountCountsOne", 2.0f, -4, {}, {}, defaultPoreG, 1, {}}),
    [](const testing::TestParamInfo<splitCase>& i) { return std::string(i.param.name); });

TEST(PoreSplit, ThroatBetweenTwoPoresGetsBothShares) {
    // Each side: g = 0.03, q = 100/3, F = 115/3. Pore 2 (100 voxels) gives 13.04 -> 13;
    // pore 3 (50 voxels) then gives 6.52 on top: 19.52 -> 19.
    netFixture f(50);
    const int32_t a = f.pore(f.ball(5.5f, 5.5f, 5.5f, 2.0f), 100);
    const int32_t b = f.pore(f.ball(5.5f, 5.5f, 13.5f, 2.0f), 50);
    f.throat(a, b, {3, 0, 4}, f.ball(5.5f, 5.5f, 9.5f, 1.0f), f.ball(5.5f, 5.5f, 9.5f, 1.0f));
    blockNetwork& net = f.finish();
    std::vector<double> throatG{0.03}, poreG(size_t(net.nPores));
    calcPores(net, throatG, poreG);
    EXPECT_EQ(net.pores[a].nVxls, 86);
    EXPECT_EQ(net.pores[b].nVxls, 43);
    EXPECT_EQ(net.throats[0].nVxls, 19);
}

TEST(PoreSplit, RadiusThatIsNotFiniteKeepsEveryVoxel) {
    netFixture f(50);
    const int32_t p = f.pore(f.ball(5.5f, 5.5f, 5.5f, INFINITY), 40);
    const int32_t q = f.pore(f.ball(5.5f, 5.5f, 9.5f, NAN), 30);
    f.throat(0, p, {3, 0, 4}, f.ball(5.5f, 5.5f, 0.5f, 1.0f));
    f.throat(0, q, {3, 0, 4}, f.ball(5.5f, 5.5f, 0.5f, 1.0f));
    blockNetwork& net = f.finish();
    std::vector<double> throatG{0.03, 0.03}, poreG(size_t(net.nPores));
    calcPores(net, throatG, poreG);
    EXPECT_EQ(net.pores[p].nVxls, 40);
    EXPECT_EQ(net.throats[0].nVxls, 0);
    EXPECT_EQ(net.pores[q].nVxls, 30);
    EXPECT_EQ(net.throats[1].nVxls, 0);
}

// ---------------------------------------------------------------- texts

struct capturedTexts {
    statoilTexts texts;
    std::string out;
};

capturedTexts runWhole(blockNetwork& net) {
    testing::internal::CaptureStdout();
    capturedTexts r{writeNetworkStatoil(net), {}};
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

TEST(StatoilTexts, WorkedInletThroat) {
    // The inlet example with dx 1e-6 and 100 voxels in pore 2: q = 75, F = 87, so the pore
    // keeps 86 and the throat gets 13.
    netFixture f(50, 1e-6f, 2, 20, 20);
    const int32_t p = f.pore(f.ball(10.5f, 10.5f, 5.5f, 3.0f), 100);
    f.throat(0, p, {-12, 0, 0}, f.ball(10.5f, 10.5f, 1.5f, 1.2f));
    const capturedTexts r = runWhole(f.finish());
    EXPECT_EQ(r.texts.link1,
              "     1\n"
              "     1     -1      1 1.200000E-06 3.000000E-02 5.500000E-06\n");
    EXPECT_EQ(r.texts.link2,
              "     1     -1      1 1.000000E-06 2.680000E-06 1.820000E-06 1.300000E-17 0.000000E+00\n");
    EXPECT_EQ(r.texts.node1,
              "     1 5.000000E-05 2.000000E-05 2.000000E-05\n"
              "     1 5.500000E-06 1.050000E-05 1.050000E-05   1    -1     1     0     1\n");
    EXPECT_EQ(r.texts.node2, "     1 8.600000E-17 3.000000E-06 3.000000E-02 0.000000E+00\n");
    EXPECT_TRUE(r.out.starts_with("\ncalcThroats:\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("calc Pores\nWriting throats.\nWriting pores.\n")) << r.out;
}

TEST(StatoilTexts, WorkedPoreLines) {
    // Pore 2 whose map holds the inlet through throat 0, then pore 3 through throat 1.
    netFixture f(50, 1e-6f);
    const int32_t p = f.pore(f.ball(10.5f, 10.5f, 5.5f, 3.0f), 86);
    const int32_t q = f.pore(f.ball(10.5f, 10.5f, 15.5f, 2.0f), 20);
    f.throat(0, p, {-12, 0, 0}, f.ball(10.5f, 10.5f, 1.5f, 1.2f));
    f.throat(p, q, {3, 0, 4}, f.ball(10.5f, 10.5f, 10.5f, 1.4f), f.ball(10.5f, 10.5f, 10.5f, 1.0f));
    blockNetwork& net = f.finish();
    ASSERT_EQ(net.pores[p].nbrThroats.begin()->first, 0);
    const std::vector<double> throatG{0.03, 0.04}, lenTotal{5.5, 10.0}, l1{1.0, 3.35}, l2{2.68, 3.35},
        lt{1.82, 3.3}, poreG{0, 0, 0.03, 0.04};
    testing::internal::CaptureStdout();
    const statoilTexts texts = writeStatoilTexts(net, throatG, lenTotal, l1, l2, lt, poreG);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writing throats.\nWriting pores.\n");
    const auto node1 = linesOf(texts.node1);
    ASSERT_EQ(node1.size(), 3u);
    EXPECT_EQ(node1[0], "     2 5.000000E-05 2.000000E-05 2.000000E-05");
    EXPECT_EQ(node1[1], "     1 5.500000E-06 1.050000E-05 1.050000E-05   2    -1     2     1     0     1     2");
    EXPECT_EQ(node1[2], "     2 1.550000E-05 1.050000E-05 1.050000E-05   1     1     0     0     2");
    const auto node2 = linesOf(texts.node2);
    ASSERT_EQ(node2.size(), 2u);
    EXPECT_EQ(node2[0], "     1 8.600000E-17 3.000000E-06 3.000000E-02 0.000000E+00");
    EXPECT_EQ(node2[1], "     2 2.000000E-17 2.000000E-06 4.000000E-02 0.000000E+00");
    // The throat radius of a throat between two pores averages its two face-side balls.
    const auto link1 = linesOf(texts.link1);
    ASSERT_EQ(link1.size(), 3u);
    EXPECT_EQ(link1[2], "     2      1      2 1.200000E-06 4.000000E-02 1.000000E-05");
    EXPECT_EQ(linesOf(texts.link2)[1],
              "     2      1      2 3.350000E-06 3.350000E-06 3.300000E-06 0.000000E+00 0.000000E+00");
}

TEST(StatoilTexts, NeighboursFollowTheMapsSlotOrder) {
    // The map of pore 3 holds the outlet and pore 2; its slot order puts pore 2 first.
    netFixture f(50);
    const int32_t a = f.pore(f.ball(5.5f, 5.5f, 40.5f, 2.0f), 10);
    const int32_t b = f.pore(f.ball(5.5f, 5.5f, 46.5f, 2.0f), 10);
    f.throat(1, b, {-4, 0, 0}, f.ball(5.5f, 5.5f, 49.5f, 1.0f));
    f.throat(a, b, {4, 0, 0}, f.ball(5.5f, 5.5f, 43.5f, 1.0f), f.ball(5.5f, 5.5f, 43.5f, 1.0f));
    blockNetwork& net = f.finish();
    std::vector<int> order;
    for (const auto& [label, t] : net.pores[b].nbrThroats) order.push_back(label);
    ASSERT_EQ(order, (std::vector<int>{2, 1}));
    const std::vector<double> zeros(2), poreG(4);
    testing::internal::CaptureStdout();
    const statoilTexts texts = writeStatoilTexts(net, zeros, zeros, zeros, zeros, zeros, poreG);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(linesOf(texts.node1)[2].ends_with("   2     1     0     0     1     2     1")) << texts.node1;
}

TEST(StatoilTexts, NoThroats) {
    netFixture f(10, 0.5f, 2, 3, 4);
    f.pore(f.ball(1.5f, 2.5f, 3.5f, 1.0f), 5);
    f.pore(f.ball(1.5f, 2.5f, 7.5f, 1.0f), 0);
    const capturedTexts r = runWhole(f.finish());
    EXPECT_EQ(r.texts.link1, "     0\n");
    EXPECT_EQ(r.texts.link2, "");
    EXPECT_EQ(r.texts.node1,
              "     2 5.000000E+00 2.000000E+00 1.500000E+00\n"
              "     1 1.750000E+00 1.250000E+00 7.500000E-01   0     0     0\n"
              "     2 3.750000E+00 1.250000E+00 7.500000E-01   0     0     0\n");
    // 5 voxels kept; the empty pore is split as one voxel and keeps it (radius 1: q n / F = 1).
    EXPECT_EQ(r.texts.node2,
              "     1 6.250000E-01 5.000000E-01 5.000000E-02 0.000000E+00\n"
              "     2 1.250000E-01 5.000000E-01 5.000000E-02 0.000000E+00\n");
}

TEST(StatoilTexts, NoInteriorPore) {
    netFixture f(10, 1.0f, 2, 3, 4);
    const capturedTexts r = runWhole(f.finish());
    EXPECT_EQ(r.texts.link1, "     0\n");
    EXPECT_EQ(r.texts.link2, "");
    EXPECT_EQ(r.texts.node1, "     0 1.000000E+01 4.000000E+00 3.000000E+00\n");
    EXPECT_EQ(r.texts.node2, "");
    EXPECT_TRUE(r.out.ends_with("calc Pores\nWriting throats.\nWriting pores.\n")) << r.out;
}

TEST(StatoilTexts, SideBoundaryPoresAreWrittenLikeInteriorPores) {
    // Six boundary pores on a 10 x 10 x 20 image: the side pores 2 to 5 (balls of radius 1
    // half a voxel outside their faces) become pores 1 to 4, interior pore 6 becomes pore 5.
    // Side pore 2 touches pore 6; the others touch nothing.
    netFixture f(20, 1.0f, 6, 10, 10);
    f.boundaryBall(2, 5.5f, -0.5f, 10.5f, 1.0f, 201);
    f.boundaryBall(3, 5.5f, 11.5f, 10.5f, 1.0f, 200);
    f.boundaryBall(4, -0.5f, 5.5f, 10.5f, 1.0f, 200);
    f.boundaryBall(5, 11.5f, 5.5f, 10.5f, 1.0f, 200);
    const int32_t p = f.pore(f.ball(5.5f, 3.5f, 3.5f, 2.0f), 100);
    f.throat(0, p, {5, 0, 0}, f.ball(5.5f, 3.5f, 0.5f, 1.0f));
    f.throat(2, p, {0, 5, 0}, f.ball(5.5f, 0.5f, 3.5f, 1.0f), f.ball(5.5f, 0.5f, 3.5f, 1.0f));
    blockNetwork& net = f.finish();
    const capturedTexts r = runWhole(net);

    const auto node1 = linesOf(r.texts.node1);
    ASSERT_EQ(node1.size(), 6u) << r.texts.node1;
    EXPECT_EQ(node1[0], "     5 2.000000E+01 1.000000E+01 1.000000E+01");
    EXPECT_EQ(node1[1], "     1 1.050000E+01 -5.000000E-01 5.500000E+00   1     5     0     0     2");
    EXPECT_EQ(node1[2], "     2 1.050000E+01 1.150000E+01 5.500000E+00   0     0     0");
    EXPECT_EQ(node1[3], "     3 1.050000E+01 5.500000E+00 -5.000000E-01   0     0     0");
    EXPECT_EQ(node1[4], "     4 1.050000E+01 5.500000E+00 1.150000E+01   0     0     0");
    EXPECT_EQ(node1[5], "     5 3.500000E+00 3.500000E+00 5.500000E+00   2    -1     1     1     0     1     2");
    const auto link1 = linesOf(r.texts.link1);
    ASSERT_EQ(link1.size(), 3u);
    EXPECT_TRUE(link1[2].starts_with("     2      1      5 ")) << link1[2];

    // Side pore 2: g = 0.05 from its one throat, q = 5 = F - 5, so it keeps 100 of 201 and
    // hands 100.5 (100 once truncated) to throat 2; pore 6 (q = 20, F = 30) adds 16.67: 116.
    const auto node2 = linesOf(r.texts.node2);
    ASSERT_EQ(node2.size(), 5u);
    EXPECT_EQ(node2[0], "     1 1.000000E+02 1.000000E+00 5.000000E-02 0.000000E+00");
    EXPECT_EQ(node2[1], "     2 2.000000E+02 1.000000E+00 5.000000E-02 0.000000E+00");
    EXPECT_EQ(node2[4], "     5 6.600000E+01 2.000000E+00 5.000000E-02 0.000000E+00");
    const auto link2 = linesOf(r.texts.link2);
    ASSERT_EQ(link2.size(), 2u);
    EXPECT_TRUE(link2[0].ends_with(" 1.600000E+01 0.000000E+00")) << link2[0];
    EXPECT_TRUE(link2[1].ends_with(" 1.160000E+02 0.000000E+00")) << link2[1];
}

TEST(StatoilTexts, WideNumbersTakeTheRoomTheyNeed) {
    // Only the texts read these labels, so a far neighbour label needs no million pores.
    netFixture f(50);
    const int32_t p = f.pore(f.ball(5.5f, 5.5f, 5.5f, 2.0f), 10);
    f.throat(p, 1000001, {1, 0, 0}, f.ball(5.5f, 5.5f, 9.5f, 1.0f), f.ball(5.5f, 5.5f, 9.5f, 1.0f));
    blockNetwork& net = *f.net;
    net.throats[0].index = 0;
    net.pores[p].nbrThroats.insert({1000001, 0});
    net.throats[0].nVxls = 12345678;
    const std::vector<double> one{1.0}, poreG(3);
    testing::internal::CaptureStdout();
    const statoilTexts texts = writeStatoilTexts(net, one, one, one, one, one, poreG);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(linesOf(texts.link1)[1], "     1      1 1000000 1.000000E+00 1.000000E+00 1.000000E+00");
    EXPECT_TRUE(linesOf(texts.link2)[0].starts_with("     1      1 1000000 ")) << texts.link2;
    EXPECT_TRUE(linesOf(texts.link2)[0].find(" 1.234568E+07 ") != std::string::npos) << texts.link2;
    EXPECT_TRUE(linesOf(texts.node1)[1].ends_with("   1 1000000     0     0     1")) << texts.node1;
}

TEST(StatoilTexts, CoordinationAboveThreeDigits) {
    // 1000 neighbours widen the coordination field to four characters.
    netFixture f(50);
    const int32_t p = f.pore(f.ball(5.5f, 5.5f, 5.5f, 2.0f), 10);
    medialBall* shared = f.ball(5.5f, 5.5f, 9.5f, 1.0f);
    std::vector<int32_t> others;
    for (int n = 0; n < 1000; ++n) others.push_back(f.pore(shared, 1));
    for (int32_t o : others) f.throat(p, o, {1, 0, 0}, shared, shared);
    blockNetwork& net = f.finish();
    const std::vector<double> ones(1000, 1.0), poreG(net.pores.size());
    testing::internal::CaptureStdout();
    const statoilTexts texts = writeStatoilTexts(net, ones, ones, ones, ones, ones, poreG);
    testing::internal::GetCapturedStdout();
    const std::string head = "     1 5.500000E+00 5.500000E+00 5.500000E+00 1000";
    const std::string line = linesOf(texts.node1)[1];
    EXPECT_TRUE(line.starts_with(head + " ")) << line.substr(0, 80);
    EXPECT_EQ(line.size(), head.size() + 1000 * 6 + 12 + 1000 * 6);
}

}  // namespace

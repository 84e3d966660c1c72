/*
 * Checks how blockNetwork labels the padded element volume, refuses bad boundary counts, creates
 * boundary and root pores, and paints pore labels into pore voxels. A fixture builds the network
 * over a hand-made mask and fills the voxel list and balls by hand, so each test controls radii
 * and parent links directly. Tests call createPores before paintPores, because painting reads the
 * pore records and labels that pore creation sets up. With nBP6 = 2 the two k planes take labels 0
 * and 1 and root pores start at 2; with 6, all six faces take 0 to 5 and root pores start at 6.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/blockNetwork.hpp"

namespace {

// Only the image size and the boundary count are set; every other setting keeps its default.
inputSettings settingsFor(int ni, int nj, int nk, int nBP6) {
    inputSettings s;
    s.ni = ni;
    s.nj = nj;
    s.nk = nk;
    s.nBP6 = nBP6;
    return s;
}

// The pore bit is set where solid returns false, at the linear index with k fastest.
poreMask maskFor(int ni, int nj, int nk, const std::function<bool(int, int, int)>& solid) {
    poreMask m(uint64_t(ni) * nj * nk);
    for (int i = 0; i < ni; ++i)
        for (int j = 0; j < nj; ++j)
            for (int k = 0; k < nk; ++k) m.set((uint64_t(i) * nj + j) * nk + k, !solid(i, j, k));
    return m;
}

// A working object over a hand-made image: the voxel list filled in linear order with radius 1,
// room reserved for a few balls that the test adds with parent links.
struct netFixture {
    // Members initialise in declaration order: net takes s and img, and img takes mask, so
    // reordering these leaves them reading unbuilt objects.
    inputSettings s;
    poreMask mask;
    poreImage img;
    blockNetwork net;

    netFixture(int ni, int nj, int nk, int nBP6,
               const std::function<bool(int, int, int)>& solid = [](int i, int j, int k) {
                   return i == 0 && j == 0 && k == 0;
               })
        : s(settingsFor(ni, nj, nk, nBP6)), mask(maskFor(ni, nj, nk, solid)), img(mask, ni, nj, nk), net(s, img) {
        // Records are pushed in the same linear order the mask uses, which the rank lookup of
        // voxelAt relies on.
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j)
                for (int k = 0; k < nk; ++k)
                    if (!solid(i, j, k)) net.vxls.voxels.push_back(voxel{i, j, k, 1.0f, nullptr});
        // Reserved so that adding balls never reallocates, which would leave parent and voxel ball
        // pointers dangling; tests add at most 16.
        net.balls.reserve(16);
    }

    // A solid position returns the shared solid record.
    voxel& at(int i, int j, int k) { return *net.vxls.voxelAt(i, j, k); }

    // parent < 0: a root; otherwise the index of the parent ball.
    medialBall& addBall(int i, int j, int k, float R, int parent = -1) {
        voxel& v = at(i, j, k);
        medialBall& b = net.balls.emplace_back(&v);
        b.R = R;
        // The parent index must name a ball added earlier.
        if (parent >= 0) b.parent = &net.balls[std::size_t(parent)];
        v.ball = &b;
        return b;
    }

    // The element volume has a one-element border, so image position (i,j,k) sits at
    // (i+1,j+1,k+1).
    int label(int i, int j, int k) { return net.VElems(i + 1, j + 1, k + 1); }
};

// ---- border planes ------------------------------------------------------------------------

struct BorderCase {
    // Image size, boundary count, element index in the padded volume and the expected label.
    int ni, nj, nk, nBP6;
    long long a, b, c;
    int label;
};

void PrintTo(const BorderCase& c, std::ostream* os) {
    *os << c.ni << "x" << c.nj << "x" << c.nk << " nBP6=" << c.nBP6 << " (" << c.a << "," << c.b << "," << c.c
        << ")->" << c.label;
}

class BorderLabels : public ::testing::TestWithParam<BorderCase> {};

// The padded volume grows by two in each dimension.
TEST_P(BorderLabels, ElementHoldsPlaneLabel) {
    const BorderCase& c = GetParam();
    labelVolume v;
    makeLabelVolume(v, c.ni, c.nj, c.nk, c.nBP6);
    ASSERT_EQ(v.dimension(0), c.ni + 2);
    ASSERT_EQ(v.dimension(1), c.nj + 2);
    ASSERT_EQ(v.dimension(2), c.nk + 2);
    EXPECT_EQ(v(c.a, c.b, c.c), c.label);
}

// With nBP6 = 2, k = 0 gives 0 and k = nk+1 gives 1, j = 0 gives -4 and j = nj+1 gives -5, i = 0
// gives -6 and i = ni+1 gives -7; with 6 these become 0 to 5.
INSTANTIATE_TEST_SUITE_P(
    Planes, BorderLabels,
    ::testing::Values(
        // corners and edges: j wins over k, i over both
        BorderCase{3, 4, 5, 2, 0, 0, 0, -6}, BorderCase{3, 4, 5, 2, 1, 0, 0, -4}, BorderCase{3, 4, 5, 2, 1, 1, 0, 0},
        BorderCase{3, 4, 5, 2, 1, 1, 6, 1}, BorderCase{3, 4, 5, 2, 2, 5, 3, -5}, BorderCase{3, 4, 5, 2, 1, 5, 6, -5},
        BorderCase{3, 4, 5, 2, 4, 5, 6, -7}, BorderCase{3, 4, 5, 2, 0, 2, 6, -6}, BorderCase{3, 4, 5, 2, 2, 3, 4, -1},
        BorderCase{3, 4, 5, 6, 0, 0, 0, 4}, BorderCase{3, 4, 5, 6, 1, 0, 0, 2}, BorderCase{3, 4, 5, 6, 1, 1, 0, 0},
        BorderCase{3, 4, 5, 6, 4, 5, 6, 5}, BorderCase{3, 4, 5, 6, 2, 5, 0, 3}, BorderCase{3, 4, 5, 6, 2, 2, 6, 1},
        BorderCase{3, 4, 5, 6, 0, 3, 3, 4}, BorderCase{3, 4, 5, 6, 3, 4, 5, -1},
        // a single voxel: only (1,1,1) is interior
        BorderCase{1, 1, 1, 2, 1, 1, 1, -1}, BorderCase{1, 1, 1, 2, 1, 1, 0, 0}, BorderCase{1, 1, 1, 2, 1, 1, 2, 1},
        BorderCase{1, 1, 1, 2, 1, 0, 1, -4}, BorderCase{1, 1, 1, 2, 1, 2, 1, -5}, BorderCase{1, 1, 1, 2, 0, 1, 1, -6},
        BorderCase{1, 1, 1, 2, 2, 1, 1, -7}, BorderCase{1, 1, 1, 6, 1, 1, 1, -1}, BorderCase{1, 1, 1, 6, 1, 0, 2, 2},
        BorderCase{1, 1, 1, 6, 2, 2, 2, 5}));

// Every border element has a label, while every interior element stays -1.
TEST(BorderLabels, EveryBorderElementLabelledInteriorUnassigned) {
    for (int nBP6 : {2, 6}) {
        for (auto [ni, nj, nk] : {std::array{1, 1, 1}, std::array{2, 3, 4}}) {
            labelVolume v;
            makeLabelVolume(v, ni, nj, nk, nBP6);
            for (long long a = 0; a < ni + 2; ++a)
                for (long long b = 0; b < nj + 2; ++b)
                    for (long long c = 0; c < nk + 2; ++c) {
                        const bool border = a == 0 || b == 0 || c == 0 || a == ni + 1 || b == nj + 1 || c == nk + 1;
                        if (border)
                            EXPECT_NE(v(a, b, c), -1) << nBP6 << " " << a << b << c;
                        else
                            EXPECT_EQ(v(a, b, c), -1) << nBP6 << " " << a << b << c;
                    }
        }
    }
}

// ---- nBP6 failures ------------------------------------------------------------------------

struct BadCountCase {
    int nBP6;
    // Negative counts are expected to fail in vector::reserve before anything prints.
    bool lengthError;  // else invalid_argument
    std::string output;
};

void PrintTo(const BadCountCase& c, std::ostream* os) { *os << "nBP6=" << c.nBP6; }

class BadBoundaryCount : public ::testing::TestWithParam<BadCountCase> {};

TEST_P(BadBoundaryCount, FailsWithMessage) {
    const BadCountCase& c = GetParam();
    // The 2×2×3 image leaves nk+1 = 4 as the upper k plane, read below.
    netFixture f(2, 2, 3, c.nBP6);
    testing::internal::CaptureStdout();
    std::string what;
    bool lengthError = false, invalid = false;
    try {
        // Only length_error and invalid_argument are caught; any other exception fails the test.
        f.net.createPores();
    } catch (const std::length_error& e) {
        lengthError = true;
        what = e.what();
    } catch (const std::invalid_argument& e) {
        invalid = true;
        what = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(lengthError, c.lengthError);
    EXPECT_EQ(invalid, !c.lengthError);
    EXPECT_EQ(what, c.lengthError ? "vector::reserve" : "nBP6 must be 2 or 6");
    if (invalid) {
        // The k planes are labelled before the count is refused.
        EXPECT_EQ(f.net.VElems(1, 1, 0), 0);
        EXPECT_EQ(f.net.VElems(1, 1, 4), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, BadBoundaryCount,
    ::testing::Values(BadCountCase{-1, true, ""}, BadCountCase{-6, true, ""},
                      BadCountCase{0, false, "\nCreating pore elements:\nnBP6 must be 2 or 6\n"},
                      BadCountCase{1, false, "\nCreating pore elements:\nnBP6 must be 2 or 6\n"},
                      BadCountCase{3, false, "\nCreating pore elements:\nnBP6 must be 2 or 6\n"},
                      BadCountCase{7, false, "\nCreating pore elements:\nnBP6 must be 2 or 6\n"}));

// ---- boundary and root pores --------------------------------------------------------------

struct BoundaryPoreCase {
    // Label of the boundary pore, position of its voxel, its expected voxel count and ball centre.
    int label;
    int i, j, k;
    int nVxls;
    float ci, cj, ck;
};

void PrintTo(const BoundaryPoreCase& c, std::ostream* os) { *os << "pore " << c.label; }

class BoundaryPores : public ::testing::TestWithParam<BoundaryPoreCase> {};

TEST_P(BoundaryPores, RecordAndBallOn10x20x30) {
    const BoundaryPoreCase& c = GetParam();
    // Six boundary pores on a 10×20×30 image; capacity exactly 6 means the boundary balls never
    // reallocate, so the pore's ball pointer stays valid.
    netFixture f(10, 20, 30, 6);
    testing::internal::CaptureStdout();
    f.net.createPores();
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(f.net.pores.size(), 6u);
    ASSERT_EQ(f.net.boundaryBalls.size(), 6u);
    EXPECT_EQ(f.net.boundaryBalls.capacity(), 6u);
    const voxel& v = f.net.boundaryVxls[c.label];
    // The voxel sits one step outside the face at its middle, e.g. i = 10/2 = 5, j = 20/2 = 10 and
    // k = -1 or nk+1 = 31.
    EXPECT_EQ(v.i, c.i);
    EXPECT_EQ(v.j, c.j);
    EXPECT_EQ(v.k, c.k);
    EXPECT_EQ(v.R, 1.0f);
    EXPECT_EQ(v.ball, nullptr);

    const poreNE& p = f.net.pores[std::size_t(c.label)];
    // The count is the face area, e.g. 10·20 = 200 for a k face, the solid origin included.
    EXPECT_EQ(p.nVxls, c.nVxls);
    EXPECT_TRUE(p.nbrThroats.empty());
    ASSERT_EQ(p.ball, &f.net.boundaryBalls[std::size_t(c.label)]);
    // Centres are the voxel coordinates plus 0.5, e.g. k = -1 gives -0.5.
    EXPECT_EQ(p.ball->ci, c.ci);
    EXPECT_EQ(p.ball->cj, c.cj);
    EXPECT_EQ(p.ball->ck, c.ck);
    EXPECT_EQ(p.ball->R, 1.0f);
    EXPECT_EQ(p.ball->parent, p.ball);
    EXPECT_EQ(p.ball->vxl, &v);
}

INSTANTIATE_TEST_SUITE_P(NBP6Is6, BoundaryPores,
                         ::testing::Values(BoundaryPoreCase{0, 5, 10, -1, 200, 5.5f, 10.5f, -0.5f},
                                           BoundaryPoreCase{1, 5, 10, 31, 200, 5.5f, 10.5f, 31.5f},
                                           BoundaryPoreCase{2, 5, -1, 15, 300, 5.5f, -0.5f, 15.5f},
                                           BoundaryPoreCase{3, 5, 21, 15, 300, 5.5f, 21.5f, 15.5f},
                                           BoundaryPoreCase{4, -1, 10, 15, 600, -0.5f, 10.5f, 15.5f},
                                           BoundaryPoreCase{5, 11, 10, 15, 600, 11.5f, 10.5f, 15.5f}));

// Only the three roots get pores, labelled 2, 3 and 4 in ball order after the two boundary labels;
// children get none.
TEST(RootPores, OnePorePerRootInBallOrderWithMessages) {
    netFixture f(4, 5, 6, 2);
    f.addBall(1, 1, 1, 3.0f);     // root -> 2
    f.addBall(2, 3, 4, 2.5f, 0);  // child
    f.addBall(3, 4, 5, 2.0f);     // root -> 3
    f.addBall(0, 4, 2, 1.5f, 1);  // grandchild of ball 0
    f.addBall(2, 0, 3, 1.0f);     // root -> 4
    testing::internal::CaptureStdout();
    f.net.createPores();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCreating pore elements:\nCreating initial pore elements\n\n created 5 pores (+boundaries)  for up "
              "to index 0\n mapping pores indices to image, for index 0:  2 to 4,  unassigned:-1\n");
    EXPECT_EQ(f.net.iFirstPore, 2);
    EXPECT_EQ(f.net.iLastPore, 4);
    ASSERT_EQ(f.net.pores.size(), 5u);
    const int roots[] = {0, 2, 4};
    for (int r = 0; r < 3; ++r) {
        const poreNE& p = f.net.pores[std::size_t(2 + r)];
        EXPECT_EQ(p.ball, &f.net.balls[std::size_t(roots[r])]);
        EXPECT_EQ(p.nVxls, 0);
        // Each root's centre element carries its own pore label, while nVxls stays 0 before
        // painting.
        EXPECT_EQ(centreElement(f.net.VElems, *p.ball), 2 + r);
    }
    EXPECT_EQ(f.label(2, 3, 4), -1);  // a child's centre is not stamped
    // With nBP6 = 2, only two boundary balls are held.
    EXPECT_EQ(f.net.boundaryBalls.capacity(), 2u);
}

// With no balls the printed range is empty, from nBP6 to nBP6 - 1, and only the boundary pores
// exist.
TEST(RootPores, NoBallsLeavesBoundariesOnly) {
    for (int nBP6 : {2, 6}) {
        netFixture f(3, 3, 3, nBP6);
        testing::internal::CaptureStdout();
        f.net.createPores();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string expect = " mapping pores indices to image, for index 0:  " + std::to_string(nBP6) + " to " +
                                   std::to_string(nBP6 - 1) + ",  unassigned:-1\n";
        EXPECT_NE(out.find(expect), std::string::npos) << out;
        EXPECT_EQ(f.net.pores.size(), std::size_t(nBP6));
    }
}

// ---- painting -----------------------------------------------------------------------------

struct PaintRadiusCase {
    // Radius of the only ball, the offset checked and whether that voxel takes label 2.
    float R;
    int di, dj, dk;  // offset from the ball's voxel
    bool painted;
};

void PrintTo(const PaintRadiusCase& c, std::ostream* os) {
    *os << "R=" << c.R << " (" << c.di << "," << c.dj << "," << c.dk << ")";
}

class PaintRadius : public ::testing::TestWithParam<PaintRadiusCase> {};

// w = max(1.001, R/2 - 1): 1.001 for R = 3 (face neighbours only), 4 for R = 10.
TEST_P(PaintRadius, ReachOfOneBall) {
    const PaintRadiusCase& c = GetParam();
    netFixture f(13, 13, 13, 2);
    // A 13³ image keeps the farthest reach, 4 from the centre at 6, inside the image.
    f.addBall(6, 6, 6, c.R);
    testing::internal::CaptureStdout();
    f.net.createPores();
    f.net.paintPores();
    testing::internal::GetCapturedStdout();
    // For R = 10 the cases expect distance 4 reached along k but only 3 along i and j, and
    // (2,2,2), at √12 ≈ 3.46, is reached where (2,2,3), at √17 ≈ 4.12, is not.
    EXPECT_EQ(f.label(6 + c.di, 6 + c.dj, 6 + c.dk), c.painted ? 2 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Radii, PaintRadius,
    ::testing::Values(PaintRadiusCase{3.0f, 0, 0, 1, true}, PaintRadiusCase{3.0f, -1, 0, 0, true},
                      PaintRadiusCase{3.0f, 0, 1, 0, true}, PaintRadiusCase{3.0f, 0, 1, 1, false},
                      PaintRadiusCase{3.0f, 0, 0, 2, false}, PaintRadiusCase{4.0f, 0, 0, 1, true},
                      PaintRadiusCase{10.0f, 0, 0, 4, true}, PaintRadiusCase{10.0f, 0, 0, -4, true},
                      PaintRadiusCase{10.0f, 0, 0, 5, false}, PaintRadiusCase{10.0f, 2, 2, 2, true},
                      PaintRadiusCase{10.0f, 2, 2, 3, false}, PaintRadiusCase{10.0f, 4, 0, 0, false},
                      PaintRadiusCase{10.0f, 3, 0, 0, true}, PaintRadiusCase{9.9f, 0, 0, 4, false},
                      PaintRadiusCase{10.0f, 0, 4, 0, false}));

TEST(Paint, SolidVoxelsKeepUnassignedAndChildrenPaintWithRootLabel) {
    // The only solid voxel is placed where the child's reach would touch it.
    netFixture f(9, 9, 9, 6, [](int i, int j, int k) { return i == 4 && j == 4 && k == 5; });
    f.addBall(1, 1, 1, 3.0f);     // root, label 6
    f.addBall(4, 4, 4, 3.0f, 0);  // its child, far from the root
    testing::internal::CaptureStdout();
    f.net.createPores();
    f.net.paintPores();
    testing::internal::GetCapturedStdout();
    // Labels start at 6 with six boundary pores, and the child paints its neighbourhood with its
    // root's label.
    EXPECT_EQ(f.label(1, 1, 2), 6);
    EXPECT_EQ(f.label(4, 4, 4), 6);
    EXPECT_EQ(f.label(4, 4, 3), 6);
    EXPECT_EQ(f.label(4, 4, 5), -1);  // solid
}

TEST(Paint, BallWithoutParentIsSkipped) {
    netFixture f(5, 5, 5, 2);
    // A null parent makes the ball print its centre and paint nothing.
    f.addBall(2, 2, 2, 3.0f).parent = nullptr;
    testing::internal::CaptureStdout();
    f.net.createPores();
    f.net.paintPores();
    const std::string out = testing::internal::GetCapturedStdout();
    // The centre is the voxel position plus 0.5 on each axis.
    EXPECT_NE(out.find("skipping 2.5 2.5 2.5\n"), std::string::npos) << out;
    EXPECT_EQ(f.label(2, 2, 2), -1);
}

// Pore A (root at k = 5, R 8, w 3) paints the row k = 2..8 first; ball B (R 6, w 2, at k = 9)
// then reaches voxel V at k = 8. B belongs to pore Q, whose root sits at k = qK with a reach
// too short for V. V changes to Q only without a ball, with R below B's R, and strictly
// nearer to Q's root centre than to A's.
struct TakeCase {
    // Whether V holds a ball, V's radius, Q's root position on k and whether V ends with Q's
    // label.
    const char* name;
    bool vHasBall;
    float vR;
    int qK;
    bool taken;
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class PaintTakesVoxel : public ::testing::TestWithParam<TakeCase> {};

TEST_P(PaintTakesVoxel, OnlyUnderAllThreeConditions) {
    const TakeCase& c = GetParam();
    // A holds label 2 and Q label 3; B, at index 2, has Q (index 1) as parent.
    netFixture f(3, 3, 20, 2);
    f.addBall(1, 1, 5, 8.0f);                // A: root, label 2
    f.addBall(1, 1, c.qK, 3.0f);             // Q: root, label 3, w 1.001
    f.addBall(1, 1, 9, 6.0f, 1);             // B: child of Q
    // V lies 3 from A's centre at k = 5 and qK - 8 from Q's, so qK = 10 makes it nearer to Q, 11
    // equal and 12 farther.
    voxel& V = f.at(1, 1, 8);
    V.R = c.vR;
    // Any non-null ball marks V as holding a ball.
    if (c.vHasBall) V.ball = &f.net.candidateBall;
    testing::internal::CaptureStdout();
    f.net.createPores();
    f.net.paintPores();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.label(1, 1, 8), c.taken ? 3 : 2);
    // k = 7 lies 2 from A and 3 from Q at k = 10, so it stays with A though B reaches it.
    EXPECT_EQ(f.label(1, 1, 7), 2);  // in B's reach, but nearer to A
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, PaintTakesVoxel,
    ::testing::Values(TakeCase{"nearer_smaller_noball", false, 1.0f, 10, true},
                      TakeCase{"voxel_has_ball", true, 1.0f, 10, false},
                      TakeCase{"radius_equal", false, 6.0f, 10, false},
                      TakeCase{"radius_larger", false, 7.0f, 10, false},
                      TakeCase{"radius_just_below", false, 5.99f, 10, true},
                      TakeCase{"distance_equal", false, 1.0f, 11, false},
                      TakeCase{"distance_farther", false, 1.0f, 12, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A voxel no pore has painted yet takes the label even when it holds a ball and has a larger
// radius; those conditions apply only to taking a voxel from another pore.
TEST(Paint, UnassignedVoxelTakenWhateverItsBallOrRadius) {
    netFixture f(3, 3, 9, 2);
    // R = 3 gives reach 1.001, enough for the face neighbour at k = 5.
    f.addBall(1, 1, 4, 3.0f);
    voxel& v = f.at(1, 1, 5);
    v.R = 50.0f;
    v.ball = &f.net.candidateBall;
    testing::internal::CaptureStdout();
    f.net.createPores();
    f.net.paintPores();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.label(1, 1, 5), 2);
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/pool.hpp"
#include "network/blockNetwork.hpp"

namespace {

constexpr int S = -2;  // solid voxel
constexpr int U = -1;  // pore voxel that belongs to no pore

// Hand-labelled image: cells in linear-index order (i slowest, k fastest).
struct Grid {
    int ni, nj, nk;
    int nBP6;
    std::vector<int> cells;   // S, U or a pore label
    std::vector<float> R{};   // per pore voxel, in voxel-list order; empty: all 1
    int lastLabel = -1;       // interior pores up to at least this label
};

// Sends std::cout to a string while alive.
class coutCapture {
public:
    coutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    ~coutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

class threadsFor {
public:
    explicit threadsFor(int n) : old_(nThreads) { nThreads = n; }
    ~threadsFor() { nThreads = old_; }

private:
    int old_;
};

inputSettings settingsFor(int ni, int nj, int nk, int nBP6) {
    inputSettings s;
    s.ni = ni;
    s.nj = nj;
    s.nk = nk;
    s.nBP6 = nBP6;
    return s;
}

poreMask maskFor(const Grid& g) {
    poreMask m(uint64_t(g.cells.size()));
    for (size_t p = 0; p < g.cells.size(); ++p) m.set(p, g.cells[p] != S);
    return m;
}

// A blockNetwork in the state the pore stage leaves it: voxels, balls, pores and a labelled VElems.
// balls: (linear index of the ball's voxel, position of its parent in the list).
class handNetwork {
public:
    inputSettings s;
    poreMask mask;
    poreImage img;
    std::unique_ptr<blockNetwork> net;

    explicit handNetwork(const Grid& g, const std::vector<std::pair<int, int>>& ballSpec = {})
        : s(settingsFor(g.ni, g.nj, g.nk, g.nBP6)), mask(maskFor(g)), img(mask, g.ni, g.nj, g.nk) {
        coutCapture quiet;
        net = std::make_unique<blockNetwork>(s, img);
        blockNetwork& n = *net;
        auto& voxels = n.vxls.voxels;
        for (int i = 0; i < g.ni; ++i)
            for (int j = 0; j < g.nj; ++j)
                for (int k = 0; k < g.nk; ++k)
                    if (g.cells[lin(i, j, k)] != S) {
                        const float R = g.R.empty() ? 1.0f : g.R.at(voxels.size());
                        voxels.push_back(voxel{i, j, k, R, nullptr});
                    }
        if (!g.R.empty()) {
            EXPECT_EQ(g.R.size(), voxels.size()) << "one radius per pore voxel";
        }

        n.balls.reserve(ballSpec.size());
        for (auto [p, parent] : ballSpec) {
            voxel* v = vox(p);
            medialBall& b = n.balls.emplace_back(v);
            v->ball = &b;
        }
        for (size_t b = 0; b < ballSpec.size(); ++b) n.balls[b].parent = &n.balls[size_t(ballSpec[b].second)];
        n.nBalls = n.balls.size();

        labelBorders(g);
        int last = g.lastLabel;
        for (int c : g.cells) last = std::max(last, c);
        n.boundaryBalls.reserve(size_t(g.nBP6));
        for (int b = 0; b < g.nBP6; ++b) {
            n.boundaryVxls[b] = voxel{-1, -1, -1, 1.0f, nullptr};
            n.boundaryBalls.emplace_back(&n.boundaryVxls[b]);
            n.pores.push_back(poreNE{100 + b, {}, &n.boundaryBalls.back()});
        }
        n.iFirstPore = g.nBP6;
        for (int label = g.nBP6; label <= last; ++label) {
            medialBall* root = nullptr;
            for (medialBall& b : n.balls)
                if (b.parent == &b && g.cells[lin(b.vxl->i, b.vxl->j, b.vxl->k)] == label) root = &b;
            n.pores.push_back(poreNE{0, {}, root});
        }
        n.iLastPore = int32_t(n.pores.size()) - 1;
        for (int i = 0; i < g.ni; ++i)
            for (int j = 0; j < g.nj; ++j)
                for (int k = 0; k < g.nk; ++k) n.VElems(i + 1, j + 1, k + 1) = std::max(g.cells[lin(i, j, k)], -1);
    }

    size_t lin(int i, int j, int k) const { return size_t((int64_t(i) * s.nj + j) * s.nk + k); }
    voxel* vox(size_t p) {
        const int64_t k = int64_t(p) % s.nk, j = int64_t(p) / s.nk % s.nj, i = int64_t(p) / s.nk / s.nj;
        voxel* v = net->vxls.voxelAt(i, j, k);
        EXPECT_NE(v, &net->vxls.solidVxl) << "linear index " << p << " is solid";
        return v;
    }
    size_t linOf(const voxel* v) const { return lin(v->i, v->j, v->k); }

    std::string run() {
        coutCapture out;
        net->createNewThroats();
        return out.text();
    }

private:
    void labelBorders(const Grid& g) {
        labelVolume& V = net->VElems;
        V.resize(g.ni + 2, g.nj + 2, g.nk + 2);
        V.setConstant(-1);
        const bool six = g.nBP6 == 6;
        for (int a = 0; a < g.ni + 2; ++a)
            for (int b = 0; b < g.nj + 2; ++b) V(a, b, 0) = 0, V(a, b, g.nk + 1) = 1;
        for (int a = 0; a < g.ni + 2; ++a)
            for (int c = 0; c < g.nk + 2; ++c) V(a, 0, c) = six ? 2 : -4, V(a, g.nj + 1, c) = six ? 3 : -5;
        for (int b = 0; b < g.nj + 2; ++b)
            for (int c = 0; c < g.nk + 2; ++c) V(0, b, c) = six ? 4 : -6, V(g.ni + 1, b, c) = six ? 5 : -7;
    }
};

std::vector<int> iterationOrder(const phmap::flat_hash_map<int, int>& m) {
    std::vector<int> keys;
    for (const auto& kv : m) keys.push_back(kv.first);
    return keys;
}

// What the tables stage relies on, and what keeps the pointers valid.
void expectSoundThroats(blockNetwork& n) {
    ASSERT_EQ(n.nThroats, int32_t(n.throats.size()));
    EXPECT_EQ(n.nPores, int32_t(n.pores.size()));
    EXPECT_EQ(n.nElems, n.nPores + n.nThroats);
    EXPECT_LE(n.throatBalls.size(), 2 * size_t(n.nThroats));
    EXPECT_GE(n.throatBalls.capacity(), 2 * size_t(n.nThroats));
    size_t mapEntries = 0;
    for (const poreNE& p : n.pores) mapEntries += p.nbrThroats.size();
    EXPECT_EQ(mapEntries, 2 * n.throats.size());

    const auto* first = n.vxls.voxels.data();
    for (size_t t = 0; t < n.throats.size(); ++t) {
        const throatNE& th = n.throats[t];
        SCOPED_TRACE("throat " + std::to_string(t) + " (" + std::to_string(th.pore1) + ", " + std::to_string(th.pore2) + ")");
        EXPECT_EQ(th.index, int32_t(t));
        if (t > 0) {
            const throatNE& prev = n.throats[t - 1];
            EXPECT_TRUE(prev.pore1 < th.pore1 || (prev.pore1 == th.pore1 && prev.pore2 < th.pore2));
        }
        EXPECT_LT(th.pore1, th.pore2);
        EXPECT_GE(th.pore2, n.iFirstPore);
        EXPECT_EQ(n.pores[th.pore1].nbrThroats.at(th.pore2), int32_t(t));
        EXPECT_EQ(n.pores[th.pore2].nbrThroats.at(th.pore1), int32_t(t));

        EXPECT_EQ(th.toxls[0].empty(), th.pore1 < n.iFirstPore);
        EXPECT_FALSE(th.toxls[1].empty());
        for (int s = 0; s < 2; ++s) {
            const auto& side = th.toxls[s];
            const int own = s == 0 ? th.pore1 : th.pore2, other = s == 0 ? th.pore2 : th.pore1;
            if (!side.empty()) {
                EXPECT_NE(side.front()->ball, nullptr) << "side " << s;
            }
            for (size_t e = 0; e < side.size(); ++e) {
                const voxel* v = side[e];
                EXPECT_EQ(n.VElems(v->i + 1, v->j + 1, v->k + 1), own);
                bool touches = false;
                for (auto [di, dj, dk] : PoreGrower::neighbourOffsets)
                    touches |= n.VElems(v->i + 1 + di, v->j + 1 + dj, v->k + 1 + dk) == other;
                EXPECT_TRUE(touches) << "side " << s << " entry " << e;
                if (e > 0) {
                    const voxel* u = side[e - 1];
                    EXPECT_TRUE(u->R > v->R || (u->R == v->R && u - first < v - first))
                        << "side " << s << " entries " << e - 1 << ", " << e;
                }
            }
        }
    }
    for (const medialBall& b : n.throatBalls) {
        EXPECT_EQ(b.parent, &b);
        ASSERT_NE(b.vxl, nullptr);
        EXPECT_EQ(b.vxl->ball, &b);
    }
}

// ---------------------------------------------------------------- contact scan

struct throatRow {
    int pore1, pore2;
    float ak, aj, ai;
};

struct ScanCase {
    const char* name;
    Grid grid;
    std::vector<throatRow> throats;              // in index order
    std::vector<std::pair<int, int>> nVxls;      // (interior label, voxel count)
    std::string out;                             // the whole output
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

std::string warning(int voxels) {
    return voxels == 0 ? "" : "\n   Warning: " + std::to_string(voxels) + " voxels being in touch to more than two pores\n";
}

// The whole output of a call that held heldBefore throats, with the given warning count and
// diagnostics after " calculating throat radii".
std::string printed(int heldBefore, int nPores, int nThroats, int warned, const std::string& diagnostics = "") {
    return "\nlooking for connections, iFirst = " + std::to_string(heldBefore) + " ..  " + std::to_string(nThroats) +
           ", nElems:  " + std::to_string(nPores + nThroats) + " = " + std::to_string(nPores) + " + " +
           std::to_string(nThroats) + "\n\ncalc throat properties:  collecting face voxels,  " + warning(warned) +
           " calculating throat radii" + diagnostics + ".\n";
}

class ContactScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ContactScan, ThroatsAreasCountsAndMaps) {
    const ScanCase& c = GetParam();
    handNetwork h(c.grid);
    blockNetwork& n = *h.net;
    const size_t nBoundary = size_t(c.grid.nBP6);
    const std::string out = h.run();

    EXPECT_EQ(out, c.out);
    ASSERT_EQ(n.throats.size(), c.throats.size());
    for (size_t t = 0; t < c.throats.size(); ++t) {
        const throatNE& th = n.throats[t];
        const throatRow& e = c.throats[t];
        EXPECT_EQ(th.pore1, e.pore1) << t;
        EXPECT_EQ(th.pore2, e.pore2) << t;
        EXPECT_EQ(th.area[0], e.ak) << t;
        EXPECT_EQ(th.area[1], e.aj) << t;
        EXPECT_EQ(th.area[2], e.ai) << t;
        EXPECT_EQ(th.nVxls, 0) << t;
    }
    for (auto [label, count] : c.nVxls) EXPECT_EQ(n.pores[label].nVxls, count) << "pore " << label;
    for (size_t b = 0; b < nBoundary; ++b) EXPECT_EQ(n.pores[b].nVxls, int32_t(100 + b)) << "boundary " << b;

    // Each map holds exactly this pore's throats, inserted in ascending neighbour order.
    for (size_t p = 0; p < n.pores.size(); ++p) {
        phmap::flat_hash_map<int, int> expected;
        for (size_t t = 0; t < c.throats.size(); ++t) {
            if (c.throats[t].pore1 == int(p)) expected.try_emplace(c.throats[t].pore2, int(t));
            if (c.throats[t].pore2 == int(p)) expected.try_emplace(c.throats[t].pore1, int(t));
        }
        EXPECT_EQ(n.pores[p].nbrThroats, expected) << "pore " << p;
        EXPECT_EQ(iterationOrder(n.pores[p].nbrThroats), iterationOrder(expected)) << "pore " << p;
    }
    if (c.throats.empty()) {
        EXPECT_EQ(n.throatBalls.capacity(), 0u);
    }
    expectSoundThroats(n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContactScan,
    ::testing::Values(
        // One pore on 3 inlet faces and 1 outlet face; the side planes are no pores.
        ScanCase{"InletAndOutlet",
                 {1, 3, 2, 2, {2, 2, /**/ 2, S, /**/ 2, S}},
                 {{0, 2, 3, 0, 0}, {1, 2, -1, 0, 0}},
                 {{2, 4}},
                 printed(0, 3, 2, 0)},
        // Pores 2 and 3 meet across j faces: two with 3 on the larger-j side, one the other way.
        // The scan finds (2, 3) before (0, 2) and (0, 3): the sort puts them in pair order.
        ScanCase{"JFacesSubtract",
                 {1, 3, 3, 2, {2, 2, S, /**/ 3, 3, S, /**/ 2, S, S}},
                 {{0, 2, 2, 0, 0}, {0, 3, 1, 0, 0}, {2, 3, 0, 1, 0}},
                 {{2, 3}, {3, 2}},
                 printed(0, 4, 3, 3)},
        ScanCase{"TwoBoundaryPoresIgnoreSidePlanes",
                 {1, 1, 3, 2, {2, 2, S}},
                 {{0, 2, 1, 0, 0}},
                 {{2, 2}},
                 printed(0, 3, 1, 0)},
        ScanCase{"SixBoundaryPores",
                 {1, 1, 3, 6, {6, 6, S}},
                 {{0, 6, 1, 0, 0}, {2, 6, 0, 2, 0}, {3, 6, 0, -2, 0}, {4, 6, 0, 0, 2}, {5, 6, 0, 0, -2}},
                 {{6, 2}},
                 printed(0, 7, 5, 2)},
        // Pores along i and a pore below and above in k, with six boundary pores.
        ScanCase{"SixBoundaryPoresAlongI",
                 {2, 1, 2, 6, {6, 7, /**/ 7, S}},
                 {{0, 6, 1, 0, 0},
                  {0, 7, 1, 0, 0},
                  {1, 7, -1, 0, 0},
                  {2, 6, 0, 1, 0},
                  {2, 7, 0, 2, 0},
                  {3, 6, 0, -1, 0},
                  {3, 7, 0, -2, 0},
                  {4, 6, 0, 0, 1},
                  {4, 7, 0, 0, 1},
                  {5, 7, 0, 0, -1},
                  {6, 7, 1, 0, 1}},
                 {{6, 1}, {7, 2}},
                 printed(0, 8, 11, 3)},
        // The unassigned voxel between 2 and 3 makes no throat; 3 touches nothing and keeps an empty map.
        ScanCase{"UnassignedVoxelAddsNothing",
                 {1, 2, 4, 2, {2, U, 3, S, /**/ U, U, U, U}},
                 {{0, 2, 1, 0, 0}},
                 {{2, 1}, {3, 1}},
                 printed(0, 4, 1, 0)},
        ScanCase{"NoContactAtAll",
                 {1, 1, 4, 2, {U, 2, U, S}},
                 {},
                 {{2, 1}},
                 printed(0, 3, 0, 0)},
        ScanCase{"PadPoresWithoutVoxels",
                 {1, 1, 2, 2, {S, 4}, {}, 6},
                 {{1, 4, -1, 0, 0}},
                 {{2, 0}, {3, 0}, {4, 1}, {5, 0}, {6, 0}},
                 printed(0, 7, 1, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// Pore 7 meets 9, then 3, then 12 in the scan; pore 3 meets 4, then 2, then 5. Their maps receive
// the neighbours in ascending order. (For 2, 4, 5 the slot order differs between the two
// insertion orders, so a map filled in scan order would iterate differently.)
struct OrderCase {
    const char* name;
    std::vector<int> cells;
    int pore;
    std::vector<int> insertion;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class NeighbourOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(NeighbourOrder, AscendingInsertion) {
    const OrderCase& c = GetParam();
    handNetwork h({1, 1, int(c.cells.size()), 2, c.cells});
    h.run();
    const auto& got = h.net->pores[c.pore].nbrThroats;
    phmap::flat_hash_map<int, int> expected;
    for (int w : c.insertion) expected.try_emplace(w, got.at(w));
    EXPECT_EQ(iterationOrder(got), iterationOrder(expected));
    for (int w : c.insertion) {
        const throatNE& th = h.net->throats[size_t(got.at(w))];
        EXPECT_EQ(std::min(w, c.pore), th.pore1);
        EXPECT_EQ(std::max(w, c.pore), th.pore2);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NeighbourOrder,
                         ::testing::Values(OrderCase{"Pore7", {9, 7, 3, 7, 12, S}, 7, {3, 9, 12}},
                                           OrderCase{"Pore3", {4, 3, 2, 3, 5, S}, 3, {2, 4, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A throat already held is counted in the heading, sorted in with the new ones, and reported
// when no voxel lies on either of its sides.
TEST(ThroatDiagnostics, ThroatWithoutFaceVoxels) {
    handNetwork h({1, 1, 4, 2, {2, U, 3, S}});
    h.net->throats.push_back(throatNE{0, 2, 3, 0, {}, {0.0f, 0.0f, 0.0f}});
    const std::string out = h.run();
    EXPECT_EQ(out, printed(1, 4, 2, 0, "  ERROR1017, toxls size: 0 0  "));
    ASSERT_EQ(h.net->throats.size(), 2u);
    EXPECT_EQ(h.net->throats[0].pore1, 0);
    EXPECT_EQ(h.net->throats[1].pore1, 2);
    EXPECT_TRUE(h.net->throats[1].toxls[0].empty() && h.net->throats[1].toxls[1].empty());
    EXPECT_EQ(h.net->throatBalls.size(), 1u);
}

// ---------------------------------------------------------------- face voxels and side balls

struct sidesRow {
    int pore1, pore2;
    std::vector<int> side0, side1;  // linear indices of the face voxels, in their final order
};

struct FaceCase {
    const char* name;
    Grid grid;
    std::vector<std::pair<int, int>> balls;  // medial balls: (voxel, parent)
    std::vector<sidesRow> throats;
    std::vector<int> throatBallVoxels;       // voxels of the throat balls, in creation order
    std::string afterCollecting;             // output after " collecting face voxels,  "
};

void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.name; }

class FaceVoxels : public ::testing::TestWithParam<FaceCase> {};

TEST_P(FaceVoxels, SidesAndBalls) {
    const FaceCase& c = GetParam();
    handNetwork h(c.grid, c.balls);
    blockNetwork& n = *h.net;
    std::vector<medialBall*> before;
    for (const voxel& v : n.vxls.voxels) before.push_back(v.ball);

    const std::string out = h.run();
    const std::string mark = " collecting face voxels,  ";
    ASSERT_NE(out.find(mark), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find(mark) + mark.size()), c.afterCollecting);

    auto lins = [&](const std::vector<voxel*>& side) {
        std::vector<int> r;
        for (const voxel* v : side) r.push_back(int(h.linOf(v)));
        return r;
    };
    ASSERT_EQ(n.throats.size(), c.throats.size());
    for (size_t t = 0; t < c.throats.size(); ++t) {
        const throatNE& th = n.throats[t];
        EXPECT_EQ(th.pore1, c.throats[t].pore1) << t;
        EXPECT_EQ(th.pore2, c.throats[t].pore2) << t;
        EXPECT_EQ(lins(th.toxls[0]), c.throats[t].side0) << "throat " << t;
        EXPECT_EQ(lins(th.toxls[1]), c.throats[t].side1) << "throat " << t;
        // Room from the faces: |area| summed, plus one.
        const size_t room = size_t(std::fabs(th.area[0]) + std::fabs(th.area[1]) + std::fabs(th.area[2]) + 1.0f);
        EXPECT_GE(th.toxls[0].capacity(), room) << t;
        EXPECT_GE(th.toxls[1].capacity(), room) << t;
    }

    ASSERT_EQ(n.throatBalls.size(), c.throatBallVoxels.size());
    for (size_t b = 0; b < c.throatBallVoxels.size(); ++b) {
        const medialBall& ball = n.throatBalls[b];
        const voxel* v = h.vox(size_t(c.throatBallVoxels[b]));
        EXPECT_EQ(ball.vxl, v) << b;
        EXPECT_EQ(v->ball, &ball) << b;
        EXPECT_EQ(before[size_t(v - n.vxls.voxels.data())], nullptr) << "only voxels without a ball get one";
        // Refined: within 0.49 of the voxel's centre, never smaller than the voxel's radius.
        EXPECT_LE(std::fabs(ball.ci - (float(v->i) + 0.5f)), 0.49f + 1e-6f) << b;
        EXPECT_LE(std::fabs(ball.cj - (float(v->j) + 0.5f)), 0.49f + 1e-6f) << b;
        EXPECT_LE(std::fabs(ball.ck - (float(v->k) + 0.5f)), 0.49f + 1e-6f) << b;
        EXPECT_GE(ball.R, v->R) << b;
    }
    // Medial balls are left as they were.
    for (size_t p = 0; p < n.vxls.voxels.size(); ++p)
        if (before[p]) {
            EXPECT_EQ(n.vxls.voxels[p].ball, before[p]) << "voxel " << p;
        }
    for (size_t b = 0; b < c.balls.size(); ++b) EXPECT_EQ(n.balls[b].parent, &n.balls[size_t(c.balls[b].second)]);
    expectSoundThroats(n);
}

const std::string radiiAndDot = " calculating throat radii.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FaceVoxels,
    ::testing::Values(
        // Inlet side of (0, 2) is empty; the k = 0 voxels by radius, equal radii in list order.
        FaceCase{"InletThroat",
                 {1, 3, 2, 2, {2, 2, /**/ 2, S, /**/ 2, S}, {1.0f, 1.5f, 2.0f, 2.0f}},
                 {},
                 {{0, 2, {}, {2, 4, 0}}, {1, 2, {}, {1}}},
                 {2, 1},
                 radiiAndDot},
        // Voxel 2 of pore 5 touches 3 and 8: on the pore2 side of (3, 5) and the pore1 side of (5, 8),
        // counted once; its one throat ball is made by (3, 5).
        FaceCase{"VoxelBetweenTwoPores",
                 {1, 1, 5, 2, {U, 3, 5, 8, S}},
                 {},
                 {{3, 5, {1}, {2}}, {5, 8, {2}, {3}}},
                 {1, 2, 3},
                 warning(1) + radiiAndDot},
        // Voxel 1 shares two faces with pore 2 and stands once on its side; voxel 0 got its
        // ball from the inlet throat and (2, 3) finds it there.
        FaceCase{"TwoFacesOneEntry",
                 {1, 2, 3, 2, {2, 3, S, /**/ U, 2, S}, {1.0f, 1.0f, 1.0f, 1.0f}},
                 {},
                 {{0, 2, {}, {0}}, {2, 3, {0, 4}, {1}}},
                 {0, 1},
                 warning(1) + radiiAndDot},
        FaceCase{"LargerRadiusDecidesTheBall",
                 {1, 2, 3, 2, {2, 3, S, /**/ U, 2, S}, {1.0f, 1.0f, 1.0f, 2.0f}},
                 {},
                 {{0, 2, {}, {0}}, {2, 3, {4, 0}, {1}}},
                 {0, 4, 1},
                 warning(1) + radiiAndDot},
        // Medial balls on the first voxels: no throat ball, no message while the root lies in
        // the side's own pore.
        FaceCase{"MedialBallKept",
                 {1, 1, 4, 2, {2, 2, 3, S}},
                 {{0, 0}, {1, 0}},
                 {{0, 2, {}, {0}}, {2, 3, {1}, {2}}},
                 {2},
                 radiiAndDot},
        // Ball chain 0 -> 1 -> 2 rooted in pore 3: both sides of pore 2 report the root's label.
        FaceCase{"RootInAnotherPore",
                 {1, 1, 4, 2, {2, 3, 3, S}},
                 {{2, 0}, {1, 0}, {0, 1}},
                 {{0, 2, {}, {0}}, {2, 3, {0}, {1}}},
                 {},
                 warning(1) + " calculating throat radii Dmb2rrr  3    Dmb1rrr  3   .\n"},
        FaceCase{"NoThroatNoBall",
                 {1, 1, 3, 2, {U, 2, S}},
                 {},
                 {},
                 {},
                 radiiAndDot}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a ball below a root is traced: a root is taken as it is, wherever its centre lies.
TEST(FaceVoxels, RootBallIsNotTraced) {
    handNetwork h({1, 1, 3, 2, {2, 3, S}}, {{0, 0}});
    h.net->balls[0].ck = 1.5f;  // in the cell of pore 3
    const std::string out = h.run();
    EXPECT_EQ(out.find("Dmb"), std::string::npos) << out;
    EXPECT_EQ(h.net->throatBalls.size(), 1u);
}

// Radii equal in every direction give a refined ball at the voxel's own centre and radius.
TEST(FaceVoxels, FlatRadiiKeepTheVoxelCentre) {
    handNetwork h({3, 3, 3, 2, {S, 2, 2, 2, 2, 2, 2, 2, 2, /**/ 2, 2, 2, 2, 3, 2, 2, 2, 2, /**/ 2, 2, 2, 2, 2, 2, 2, 2, 2},
                   std::vector<float>(26, 1.5f)});
    h.run();
    const throatNE& th = h.net->throats.at(h.net->pores[2].nbrThroats.at(3));
    ASSERT_EQ(th.toxls[1].size(), 1u);
    const medialBall& b = *th.toxls[1].front()->ball;
    EXPECT_EQ(b.ci, 1.5f);
    EXPECT_EQ(b.cj, 1.5f);
    EXPECT_EQ(b.ck, 1.5f);
    EXPECT_EQ(b.R, 1.5f);
}

// A new throat ball is refined at once: radii 2, 3, 3 along k move it 0.49 towards the plus side.
TEST(FaceVoxels, ThroatBallIsRefined) {
    handNetwork h({1, 1, 4, 2, {2, 2, 3, S}, {2.0f, 3.0f, 3.0f}});
    h.run();
    const throatNE& th = h.net->throats.at(size_t(h.net->pores[2].nbrThroats.at(3)));
    ASSERT_EQ(th.toxls[0].size(), 1u);
    const voxel* v = th.toxls[0].front();
    ASSERT_EQ(v, h.vox(1));
    const medialBall& b = *v->ball;
    EXPECT_EQ(b.ci, 0.5f);
    EXPECT_EQ(b.cj, 0.5f);
    EXPECT_EQ(b.ck, float(double(1.5f) + double(0.49f)));
    EXPECT_EQ(b.R, float(3.0 + double(0.95f) * std::sqrt(double(0.49f) * double(0.49f))));
}

// Sides and pairs past the serial threshold of the parallel sorts: stable order and the same
// result for any thread count.
TEST(ThroatSorts, LargeSideIsStableForAnyThreadCount) {
    const int nj = 260, nk = 260;
    Grid g{2, nj, nk, 2, std::vector<int>(size_t(2 * nj * nk), 2)};
    for (size_t p = size_t(nj * nk); p < g.cells.size(); ++p) g.cells[p] = 3;
    g.cells.back() = S;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < nj; ++j)
            for (int k = 0; k < nk; ++k)
                if (g.cells[size_t((i * nj + j) * nk + k)] != S) g.R.push_back(float((j * 31 + k * 17 + i) % 4));

    std::vector<std::vector<size_t>> first;
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        threadsFor use(threads);
        handNetwork h(g);
        h.run();
        blockNetwork& n = *h.net;
        const throatNE& th = n.throats.at(size_t(n.pores[2].nbrThroats.at(3)));
        ASSERT_EQ(th.toxls[0].size(), size_t(nj * nk - 1));
        EXPECT_EQ(th.area[2], float(nj * nk - 1));
        std::vector<size_t> order;
        for (int s = 0; s < 2; ++s) {
            std::vector<voxel*> expected = th.toxls[s];
            std::sort(expected.begin(), expected.end());  // list order
            std::stable_sort(expected.begin(), expected.end(), metaballcomparer());
            EXPECT_TRUE(th.toxls[s] == expected) << "side " << s;
            for (const voxel* v : th.toxls[s]) order.push_back(h.linOf(v));
        }
        expectSoundThroats(n);
        if (first.empty()) first.push_back(order);
        else EXPECT_TRUE(order == first.front());
    }
}

TEST(ThroatSorts, ManyThroatsInPairOrder) {
    const int nj = 260, nk = 260;
    Grid g{1, nj, nk, 2, {}};
    for (int p = 0; p < nj * nk; ++p) g.cells.push_back(2 + (p * 7919) % (nj * nk));  // scattered labels
    g.cells.back() = S;
    handNetwork h(g);
    h.run();
    blockNetwork& n = *h.net;
    EXPECT_GT(n.throats.size(), size_t(1) << 16);
    for (const throatNE& th : n.throats) {
        EXPECT_EQ(th.toxls[1].size(), 1u);
        if (th.pore1 >= n.iFirstPore) {
            EXPECT_EQ(th.toxls[0].size(), 1u);
        }
    }
    expectSoundThroats(n);
}

// ---------------------------------------------------------------- whole chain on random images

// Pore space left between overlapping solid spheres.
std::vector<unsigned char> spherePack(int ni, int nj, int nk, float radius, int count, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> ui(0.0f, float(ni)), uj(0.0f, float(nj)), uk(0.0f, float(nk));
    std::vector<unsigned char> img(size_t(ni) * nj * nk, 1);
    for (int s = 0; s < count; ++s) {
        const float ci = ui(gen), cj = uj(gen), ck = uk(gen);
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j)
                for (int k = 0; k < nk; ++k) {
                    const float di = i + 0.5f - ci, dj = j + 0.5f - cj, dk = k + 0.5f - ck;
                    if (di * di + dj * dj + dk * dk < radius * radius) img[(size_t(i) * nj + j) * nk + k] = 0;
                }
    }
    return img;
}

struct chainResult {
    std::vector<std::vector<int64_t>> throats;  // pair, area, then both sides as voxel-list positions
    std::vector<std::vector<float>> throatBalls;
    std::vector<std::vector<int>> neighbours;
};

struct RandomCase {
    int ni, nj, nk;
    int nBP6;
    unsigned seed;
};

void PrintTo(const RandomCase& c, std::ostream* os) {
    *os << c.ni << "x" << c.nj << "x" << c.nk << " nBP6 " << c.nBP6 << " seed " << c.seed;
}

class RandomImages : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomImages, SoundAndThreadIndependent) {
    const RandomCase& c = GetParam();
    const std::vector<unsigned char> bytes = spherePack(c.ni, c.nj, c.nk, 3.0f, 40, c.seed);
    const poreMask mask = packPoreMask(bytes.data(), bytes.size());
    const poreImage img(mask, c.ni, c.nj, c.nk);
    const inputSettings s = settingsFor(c.ni, c.nj, c.nk, c.nBP6);

    std::vector<chainResult> results;
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        threadsFor use(threads);
        chainResult r;
        {
            coutCapture quiet;
            blockNetwork n(s, img);
            n.createBallsAndHierarchy();
            n.createPoreElements();
            n.createNewThroats();
            destroyThreadPool();
            ASSERT_GT(n.nThroats, 0) << "the pore stages left no throat";
            expectSoundThroats(n);
            const voxel* first = n.vxls.voxels.data();
            for (const throatNE& th : n.throats) {
                std::vector<int64_t> row{th.pore1, th.pore2};
                for (float a : th.area) row.push_back(int64_t(a));
                for (const auto& side : th.toxls) {
                    row.push_back(-1);
                    for (const voxel* v : side) row.push_back(v - first);
                }
                r.throats.push_back(row);
            }
            for (const medialBall& b : n.throatBalls) r.throatBalls.push_back({b.ci, b.cj, b.ck, b.R});
            for (const poreNE& p : n.pores) r.neighbours.push_back(iterationOrder(p.nbrThroats));
        }
        results.push_back(std::move(r));
    }
    for (size_t t = 1; t < results.size(); ++t) {
        EXPECT_TRUE(results[t].throats == results[0].throats) << "throats differ, run " << t;
        EXPECT_TRUE(results[t].throatBalls == results[0].throatBalls) << "throat balls differ, run " << t;
        EXPECT_TRUE(results[t].neighbours == results[0].neighbours) << "neighbour maps differ, run " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomImages,
                         ::testing::Values(RandomCase{20, 24, 28, 2, 1}, RandomCase{24, 20, 16, 6, 2},
                                           RandomCase{16, 16, 40, 2, 3}));

}  // namespace

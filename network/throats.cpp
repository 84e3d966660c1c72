// Throats: every pair of labels that touch across a voxel face, their face voxels and side balls.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <thread>
#include <utility>

#include <parallel_hashmap/phmap.h>

#include "../common/parallelSort.hpp"
#include "blockNetwork.hpp"

namespace {

// One face of a voxel: offset of the neighbour cell, the area component and its sign.
struct faceStep {
    int di, dj, dk;
    int axis;  // 0: k, 1: j, 2: i
    float sign;
};

// Plus steps cover every face once from its lower-index voxel; minus steps only reach the
// low border planes, which no voxel lies below.
constexpr faceStep plusSteps[3] = {{0, 0, 1, 0, 1.0f}, {0, 1, 0, 1, 1.0f}, {1, 0, 0, 2, 1.0f}};
constexpr faceStep minusSteps[3] = {{0, 0, -1, 0, -1.0f}, {0, -1, 0, 1, -1.0f}, {-1, 0, 0, 2, -1.0f}};

}  // namespace

void blockNetwork::createNewThroats() {
    const int64_t d1 = VElems.dimension(1), d2 = VElems.dimension(2);
    const int* labels = VElems.data();
    auto cell = [labels, d1, d2](int64_t a, int64_t b, int64_t c) { return labels[(a * d1 + b) * d2 + c]; };

    std::cout << "\nlooking for connections, iFirst = " << throats.size() << " ..  " << std::flush;

    phmap::flat_hash_map<std::pair<int32_t, int32_t>, int32_t> contacts;

    auto touch = [&](int32_t u, int32_t w, const faceStep& s) {
        if (w < 0 || w == u) return;
        const int32_t p1 = u < w ? u : w;
        const int32_t p2 = u < w ? w : u;
        auto [it, added] = contacts.try_emplace(std::pair<int32_t, int32_t>(p1, p2), int32_t(throats.size()));
        if (added) throats.push_back(throatNE{0, p1, p2, 0, {}, {0.0f, 0.0f, 0.0f}});
        throats[it->second].area[s.axis] += u < w ? s.sign : -s.sign;
    };

    for (const voxel& v : vxls.voxels) {
        const int64_t a = v.i + 1, b = v.j + 1, c = v.k + 1;
        const int32_t u = cell(a, b, c);
        // Only -1 reaches the interior; the other negatives are border labels of no pore.
        if (u < 0) continue;
        if (u >= iFirstPore) ++pores[u].nVxls;
        for (const faceStep& s : plusSteps) touch(u, cell(a + s.di, b + s.dj, c + s.dk), s);
        const bool onLowFace[3] = {v.k == 0, v.j == 0, v.i == 0};
        for (const faceStep& s : minusSteps)
            if (onLowFace[s.axis]) touch(u, cell(a + s.di, b + s.dj, c + s.dk), s);
    }

    // Pairs are unique, so the order is total and independent of the thread count.
    parallelStableSort(
        throats.begin(), throats.end(),
        [](const throatNE& x, const throatNE& y) {
            return x.pore1 < y.pore1 || (x.pore1 == y.pore1 && x.pore2 < y.pore2);
        },
        uint32_t(std::thread::hardware_concurrency()));

    // This insertion order is the neighbour order of the node texts.
    for (size_t t = 0; t < throats.size(); ++t) {
        throatNE& th = throats[t];
        th.index = int32_t(t);
        pores[th.pore1].nbrThroats.try_emplace(th.pore2, int32_t(t));
        pores[th.pore2].nbrThroats.try_emplace(th.pore1, int32_t(t));
    }

    std::cout << throats.size() << ", " << std::flush;
    nPores = int32_t(pores.size());
    nThroats = int32_t(throats.size());
    nElems = nPores + nThroats;
    std::cout << "nElems:  " << nElems << " = " << nPores << " + " << nThroats << std::endl;

    // At most one new ball per throat side: voxels point into this vector, it must never move.
    throatBalls.reserve(2 * size_t(nThroats));

    std::cout << "\ncalc throat properties: " << std::flush;
    std::cout << " collecting face voxels,  " << std::flush;

    for (throatNE& th : throats) {
        const float faces = std::fabs(th.area[0]) + std::fabs(th.area[1]) + std::fabs(th.area[2]) + 1.0f;
        const size_t n = size_t(faces);
        th.toxls[0].reserve(n);
        th.toxls[1].reserve(n);
    }

    int32_t nMultiContact = 0;
    for (voxel& v : vxls.voxels) {
        const int64_t a = v.i + 1, b = v.j + 1, c = v.k + 1;
        const int32_t g = cell(a, b, c);
        if (g < 0) continue;
        phmap::flat_hash_set<int32_t> nbrLabels;
        nbrLabels.reserve(7);
        const int32_t around[6] = {cell(a, b, c - 1), cell(a, b, c + 1), cell(a, b - 1, c),
                                   cell(a, b + 1, c), cell(a - 1, b, c), cell(a + 1, b, c)};
        for (int32_t w : around)
            if (w >= 0 && w != g) nbrLabels.insert(w);
        const auto& nbrs = pores[g].nbrThroats;
        for (int32_t w : nbrLabels) {
            // The contact scan met the same face, so the entry exists; find keeps the map untouched.
            const auto it = nbrs.find(w);
            if (it == nbrs.end()) continue;
            throats[it->second].toxls[g < w ? 0 : 1].push_back(&v);
        }
        if (nbrLabels.size() >= 2) ++nMultiContact;
    }
    if (nMultiContact != 0)
        std::cout << "\n   Warning: " << nMultiContact << " voxels being in touch to more than two pores"
                  << std::endl;

    std::cout << " calculating throat radii" << std::flush;

    const uint32_t sortThreads = nThreads > 0 ? uint32_t(nThreads) : 0u;
    for (throatNE& th : throats) {
        if (th.toxls[0].empty() && th.toxls[1].empty()) {
            std::cout << "  ERROR1017, toxls size: 0 0  " << std::flush;
            continue;
        }
        for (auto& side : th.toxls)
            if (!side.empty()) parallelStableSort(side.begin(), side.end(), metaballcomparer(), sortThreads);

        for (int s = 0; s < 2; ++s) {
            if (th.toxls[s].empty()) continue;
            voxel* v = th.toxls[s].front();
            if (medialBall* ball = v->ball) {
                if (ball->parent == ball) continue;
                const medialBall* root = ball;
                while (root->parent != root) root = root->parent;
                const int32_t label = centreElement(std::as_const(VElems), *root);
                if (label != (s == 0 ? th.pore1 : th.pore2)) std::cout << " Dmb" << (s + 1) << "rrr  " << label << "   ";
            } else {
                medialBall& made = throatBalls.emplace_back(v);
                v->ball = &made;
                refineBallCentre(made);
            }
        }
    }

    std::cout << "." << std::endl;
}

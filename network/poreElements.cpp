// Pores from the ball hierarchy: boundary pores, the labelled VElems, one pore per root,
// painting from the balls, then the growing schedule.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <stdexcept>

#include "../medial/scanRange.hpp"
#include "blockNetwork.hpp"

void makeLabelVolume(labelVolume& v, int32_t ni, int32_t nj, int32_t nk, int32_t nBP6) {
    // One border layer on each side, computed in long long so that ni + 2 cannot overflow int;
    // e.g. a 100×80×60 image gives 102×82×62 elements.
    v.resize((long long)ni + 2, (long long)nj + 2, (long long)nk + 2);
    v.setConstant(-1);
    // Later planes overwrite the edges they share with earlier ones.
    v.chip(0, 2).setConstant(0);
    // The k planes are labelled 0 and 1 whatever nBP6 is.
    v.chip((long long)nk + 1, 2).setConstant(1);
    // The check comes after the k planes, so a bad nBP6 leaves v allocated, with those two planes
    // labelled.
    if (nBP6 != 2 && nBP6 != 6) {
        std::cout << "nBP6 must be 2 or 6" << std::endl;
        throw std::invalid_argument("nBP6 must be 2 or 6");
    }
    const bool six = nBP6 == 6;
    // Six boundary pores label the j and i planes 2 to 5. Two label them -4 to -7, which are below
    // any first pore label and differ from the unassigned -1.
    v.chip(0, 1).setConstant(six ? 2 : -4);
    v.chip((long long)nj + 1, 1).setConstant(six ? 3 : -5);
    v.chip(0, 0).setConstant(six ? 4 : -6);
    v.chip((long long)ni + 1, 0).setConstant(six ? 5 : -7);
}

void blockNetwork::createPores() {
    const int32_t ni = netSettings->ni, nj = netSettings->nj, nk = netSettings->nk;

    // A negative count wraps to a size no vector can hold, so reserve refuses it.
    boundaryBalls.reserve(std::size_t(nBP6));
    std::cout << "\nCreating pore elements:" << std::endl;

    // Boundary pores are added only while pores is empty, so they take labels 0 to nBP6 - 1.
    if (pores.empty()) {
        auto boundaryPore = [this](int label, int32_t i, int32_t j, int32_t k, int32_t area) {
            voxel& v = boundaryVxls[label];
            v = voxel{i, j, k, 1.0f, nullptr};
            // The reserve above keeps boundaryBalls from reallocating while at most nBP6 balls are
            // added, so each poreNE's pointer to boundaryBalls.back() stays valid.
            boundaryBalls.emplace_back(&v);
            pores.push_back(poreNE{area, {}, &boundaryBalls.back()});
        };
        // Each boundary pore sits one voxel outside its face's centre and counts that face's
        // voxels; e.g. ni = 100, nj = 80 puts pore 0 at (50, 40, -1) with 8000 voxels.
        boundaryPore(0, ni / 2, nj / 2, -1, ni * nj);
        boundaryPore(1, ni / 2, nj / 2, nk + 1, ni * nj);
        if (nBP6 == 6) {
            boundaryPore(2, ni / 2, -1, nk / 2, ni * nk);
            boundaryPore(3, ni / 2, nj + 1, nk / 2, ni * nk);
            boundaryPore(4, -1, nj / 2, nk / 2, nj * nk);
            boundaryPore(5, ni + 1, nj / 2, nk / 2, nj * nk);
        }
    }

    makeLabelVolume(VElems, ni, nj, nk, nBP6);

    std::cout << "Creating initial pore elements" << std::endl;
    iFirstPore = int32_t(pores.size());
    // Each root ball (its own parent) becomes a pore in ball order from iFirstPore, its centre
    // element stamped with that label; restampRoots walks the balls in the same order and gives
    // each root the same label again.
    for (medialBall& b : balls) {
        if (b.parent != &b) continue;
        centreElement(VElems, b) = int(pores.size());
        pores.push_back(poreNE{0, {}, &b});
    }
    std::cout << "\n created " << pores.size() << " pores (+boundaries)  for up to index " << 0 << std::endl;
    // With no roots, iLastPore is iFirstPore - 1.
    iLastPore = int32_t(pores.size()) - 1;
    std::cout << " mapping pores indices to image, for index " << 0 << ":  " << iFirstPore << " to " << iLastPore
              << ",  unassigned:" << -1 << std::endl;
}

void blockNetwork::paintPores() {
    const int32_t ni = netSettings->ni, nj = netSettings->nj, nk = netSettings->nk;

    // Largest balls first: a voxel goes to the first ball that reaches it, and a smaller
    // ball takes it from another pore only when it is plainly nearer to its own centre.
    for (const medialBall& B : balls) {
        // A ball with no parent cannot reach a root, so it is reported and left unpainted.
        if (!B.parent) {
            std::cout << "skipping " << double(B.ci) << " " << double(B.cj) << " " << double(B.ck) << std::endl;
            continue;
        }
        const medialBall* root = &B;
        while (root->parent != root) root = root->parent;
        // The root's label was stamped at its centre in createPores.
        const int L = centreElement(VElems, *root);

        // Painting radius: half the ball's radius less one voxel, never below 1.001; e.g. R = 10
        // gives 4, and R = 3 gives 1.001.
        const float w = std::max(1.001f, 0.5f * B.R - 1.0f);
        int32_t iBegin, iEnd;
        scanRange(B.ci, w, ni, iBegin, iEnd);
        for (int i = iBegin; i < iEnd; ++i) {
            const float di = float(i) + 0.5f - B.ci;
            // Distances run from voxel centres (index + 0.5); ri and then rj are the squared
            // half-widths left on the next axes, and a non-positive value means the sphere misses
            // that line.
            const float ri = w * w - di * di;
            if (ri <= 0.0f) continue;
            const float s = std::sqrt(ri);
            int32_t jBegin, jEnd;
            scanRange(B.cj, s, nj, jBegin, jEnd);
            for (int j = jBegin; j < jEnd; ++j) {
                const float dj = float(j) + 0.5f - B.cj;
                const float rj = ri - dj * dj;
                if (rj <= 0.0f) continue;
                const float t = std::sqrt(rj);
                int32_t kBegin, kEnd;
                scanRange(B.ck, t, nk, kBegin, kEnd);
                for (int k = kBegin; k < kEnd; ++k) {
                    if (!image->isPore(int64_t(i), int64_t(j), int64_t(k))) continue;
                    // VElems is indexed one past the image on each axis because of its border
                    // layer.
                    int& c = VElems((long long)i + 1, (long long)j + 1, (long long)k + 1);
                    if (c == -1) {
                        c = L;
                    } else if (c != L) {
                        const voxel* v = vxls.voxelAt(i, j, k);
                        // A voxel whose record has a ball, or whose radius is not below this
                        // ball's, keeps its label. Otherwise squared distances to L's root centre
                        // and to the holding pore's ball centre decide.
                        if (v->ball || !(v->R < B.R)) continue;
                        const float xi = float(i) + 0.5f, xj = float(j) + 0.5f, xk = float(k) + 0.5f;
                        const medialBall& other = *pores[c].ball;
                        const float dOwn = ((xk - root->ck) * (xk - root->ck) + (xj - root->cj) * (xj - root->cj)) +
                                           (xi - root->ci) * (xi - root->ci);
                        const float dOther =
                            ((xk - other.ck) * (xk - other.ck) + (xj - other.cj) * (xj - other.cj)) +
                            (xi - other.ci) * (xi - other.ci);
                        // On a tie, the voxel stays with the pore that holds it.
                        if (dOwn < dOther) c = L;
                    }
                }
            }
        }
    }
}

void blockNetwork::createPoreElements() {
    // The order is needed: createPores allocates VElems and stamps the roots, and paintPores reads
    // those stamps.
    createPores();
    paintPores();
    std::cout << "\n growing pores, ..  " << std::flush;
    // Growth counts only labels from iFirstPore up as pores, so the boundary labels are never
    // grown from; the grower keeps pointers to VElems, vxls and balls and lives only for this
    // call.
    PoreGrower grower(VElems, vxls, balls, iFirstPore);
    grower.growPoresSchedule();
}

// The medial-surface stage from voxels to the ball hierarchy.
#include "medialSurface.hpp"

#include <iostream>
#include <stdexcept>

#include "../common/parallelSort.hpp"
#include "../common/pool.hpp"

namespace {

// A sort moves balls, so every stored ball address goes stale: make each ball its own
// parent again and point its voxel at its new place.
void sortAndRelink(std::vector<medialBall>& balls) {
    parallelStableSort(balls.begin(), balls.end(), [](const medialBall& a, const medialBall& b) { return a.R > b.R; },
                       uint32_t(nThreads));
    for (medialBall& b : balls) {
        b.parent = &b;
        b.vxl->ball = &b;
    }
}

}  // namespace

void medialSurface::createBallsAndHierarchy() {
    createVoxels();
    const float avg = calc_distmaps();
    setSettings(avg);
    for (int32_t n = 0; n < medialSurfaceSettings.nRSmoothing; ++n) smoothRadius();

    paradox_pre_removeincludedballI();
    std::cout << "\n  number of potential maximal spheres: " << nBalls << std::endl;

    paradoxremoveincludedballI();
    std::cout << " collecting maximal balls out of " << nBalls << std::endl;

    // Reserved to the final count: the voxels keep pointers into this vector.
    balls.reserve(nBalls);
    for (voxel& v : vxls.voxels) {
        if (!v.ball) continue;
        if (balls.size() == balls.capacity()) throw std::logic_error("more surviving ball candidates than counted");
        balls.emplace_back(&v);
        v.ball = &balls.back();
    }
    if (balls.size() != nBalls) throw std::logic_error("fewer surviving ball candidates than counted");
    std::cout << "  number of maximal balls: " << nBalls << std::endl;

    auto refinePass = [this] {
        parallelForBlocks(nBalls, [this](uint64_t start, uint64_t end) {
            for (uint64_t n = start; n < end; ++n) refineBallCentre(balls[n]);
        });
    };

    refinePass();
    std::cout << "moveUphill done" << std::endl;
    sortAndRelink(balls);

    for (uint64_t n = 0; n < nBalls; ++n) moveBallUphill(balls[n]);
    std::cout << "moveUphillp1 done" << std::endl;

    refinePass();
    sortAndRelink(balls);

    std::cout << " creating ball hierarchy:" << std::flush;
    {
        // No ball changes its voxel while the links are made.
        const ballGrid grid(balls, ni, nj, nk);
        ballIndex = &grid;
        struct clearIndex {
            const ballGrid*& index;
            ~clearIndex() { index = nullptr; }
        } clear{ballIndex};
        for (uint64_t n = 0; n < nBalls; ++n) {
            linkNearbyBalls(balls[n]);
            if (n % 100000 == 0) std::cout << "\r   ball: " << n << std::flush;
        }
    }
    std::cout << "\r   ball: " << nBalls << std::endl;
}

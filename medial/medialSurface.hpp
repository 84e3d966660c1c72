// State of the medial-surface stage: the pore-voxel list, the maximal balls and their hierarchy.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "../common/poreImage.hpp"
#include "../common/settings.hpp"

struct medialBall;

struct voxel {
    int32_t i, j, k;
    float R;            // radius of the inscribed sphere, in voxel units
    medialBall* ball;   // own ball, candidate mark, throat ball, or none
};

struct medialBall {
    float ci, cj, ck;   // centre along i, j, k in voxel units
    float R;
    medialBall* parent; // a root is its own parent
    voxel* vxl;

    // A ball that belongs to no voxel, its own parent.
    medialBall() : ci(0), cj(0), ck(0), R(0), parent(this), vxl(nullptr) {}
    // Built in its final place, so parent holds the address the ball keeps.
    explicit medialBall(voxel* v)
        : ci(float(v->i) + 0.5f), cj(float(v->j) + 0.5f), ck(float(v->k) + 0.5f),
          R(v->R), parent(this), vxl(v) {}
    medialBall(const medialBall&) = default;
    medialBall& operator=(const medialBall&) = default;

    float distance(const medialBall& other) const;
};

// The pore voxels in linear-index order, found by position through the rank of their bit.
struct sparseVoxels : poreImage {
    std::vector<voxel> voxels;
    voxel solidVxl{-1, -1, -1, 0.0f, nullptr};

    sparseVoxels(const poreMask& m, int64_t ni_, int64_t nj_, int64_t nk_)
        : poreImage(m, ni_, nj_, nk_, false) {}

    voxel* voxelAt(int64_t i, int64_t j, int64_t k) { return voxelAtLinear(uint64_t(linear(i, j, k))); }
    const voxel* voxelAt(int64_t i, int64_t j, int64_t k) const {
        return const_cast<sparseVoxels*>(this)->voxelAt(i, j, k);
    }
    // The voxel of a ball's centre, truncated toward zero. Past 2^23 a float centre can round
    // beyond the last voxel, up to 2^31 next to the end of the longest extents: a position
    // past the end of the image is solid.
    voxel* voxelAtCentre(const medialBall& b) {
        const uint64_t x = uint64_t(linear(int64_t(b.ci), int64_t(b.cj), int64_t(b.ck)));
        if (x >= size()) return &solidVxl;
        return voxelAtLinear(x);
    }

private:
    voxel* voxelAtLinear(uint64_t x) {
        if (!(*mask)[x]) return &solidVxl;
        return &voxels[rank(x)];
    }
};

struct medialSettings {
    float clipROutx, clipROutyz, midRFrac, RMedSurfNoise, lenNf, vmvRadRelNf;
    int32_t nRSmoothing;
    float RCorsf, RCors;
};

// Balls bucketed by the 8x8x8 block of voxels that holds their voxel.
struct ballGrid {
    static constexpr int shift = 3;
    int64_t cells[3];                  // blocks along i, j, k
    std::vector<uint32_t> cellStart;   // first member of each block; one more entry at the end
    struct member {
        int32_t i, j, k;  // the ball's voxel, kept here so a scan reads no voxel record
        medialBall* ball;
    };
    std::vector<member> members;  // grouped by block

    ballGrid(std::vector<medialBall>& balls, int64_t ni, int64_t nj, int64_t nk);
    int64_t cellOf(int64_t a, int64_t b, int64_t c) const { return (a * cells[1] + b) * cells[2] + c; }
};

class medialSurface {
public:
    const inputSettings* settings;
    int32_t ni, nj, nk;
    const poreImage* image;
    uint64_t nVxls;
    uint64_t nBalls = 0;
    sparseVoxels vxls;
    std::vector<medialBall> balls;
    medialBall candidateBall;
    float minRPore = 0;
    medialSettings medialSurfaceSettings{};
    // While the hierarchy is built: the balls bucketed by blocks of 8x8x8 voxels, so a scan
    // meets the balls near it without visiting every voxel of its sphere. Null otherwise.
    const ballGrid* ballIndex = nullptr;
    std::vector<std::pair<int64_t, medialBall*>> metScratch;  // balls met by one scan

    // Raises std::invalid_argument for an image without pore voxels (after printing
    // " no voxels no balls,") and for an image without solid voxels.
    medialSurface(const inputSettings& s, const poreImage& img);
    medialSurface(const medialSurface&) = delete;
    medialSurface& operator=(const medialSurface&) = delete;

    void setSettings(float avgR);
    void createVoxels();
    float calc_distmaps();
    void smoothRadius();
    void paradox_pre_removeincludedballI();
    void paradoxremoveincludedballI();
    void refineBallCentre(medialBall& ball);
    void moveBallUphill(medialBall& ball);
    void linkNearbyBalls(medialBall& ball);
    void linkBallPair(medialBall& p, medialBall& q);
    void createBallsAndHierarchy();
};

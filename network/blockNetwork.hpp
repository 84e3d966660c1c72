// The working object of an extraction: the medial surface plus pores, throats and VElems.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <parallel_hashmap/phmap.h>

#include "../common/pool.hpp"
#include "../medial/medialSurface.hpp"

struct poreNE {
    int32_t nVxls;
    phmap::flat_hash_map<int, int> nbrThroats;  // neighbour label -> throat index; slot order is output order
    medialBall* ball;
};

struct throatNE {
    int32_t index;
    int32_t pore1, pore2;      // pore1 < pore2; pore2 is always an interior pore
    int32_t nVxls;
    std::vector<voxel*> toxls[2];  // face voxels on the pore1 and pore2 sides, largest R first
    float area[3];             // signed face counts along k, j, i
};

// Larger radius first and nothing else: only ever used with a stable sort.
struct metaballcomparer {
    bool operator()(const voxel* a, const voxel* b) const { return a->R > b->R; }
};

class blockNetwork : public medialSurface {
public:
    int32_t iFirstPore = 0;
    int32_t iLastPore = 0;
    const inputSettings* netSettings;
    voxel boundaryVxls[8];
    labelVolume VElems;
    std::vector<poreNE> pores;
    std::vector<throatNE> throats;
    std::vector<medialBall> boundaryBalls;
    std::vector<medialBall> throatBalls;
    int32_t nPores = 0, nThroats = 0, nElems = 0;
    int32_t nBP6;

    blockNetwork(const inputSettings& s, const poreImage& img);

    void createPoreElements();
    void createNewThroats();

    // The two halves of createPoreElements before the grower runs: the boundary and
    // root pores with VElems and its border planes, then the painting from the balls.
    void createPores();
    void paintPores();
};

// Allocates v with one border layer around an ni x nj x nk image, every element -1, and
// labels the border planes: k, then j, then i, so shared edges keep the later label.
// Raises std::invalid_argument for an nBP6 other than 2 or 6, after the k planes.
void makeLabelVolume(labelVolume& v, int32_t ni, int32_t nj, int32_t nk, int32_t nBP6);

// A ball's element in VElems: its centre truncated toward zero, shifted past the border layer.
// Truncated in 64 bits, as a float centre may round up to 2^31; one that ends up past the
// volume's end is refused rather than written there.
inline int64_t centreIndex(const labelVolume& v, const medialBall& b) {
    const int64_t d1 = v.dimension(1), d2 = v.dimension(2);
    const int64_t x = ((int64_t(b.ci) + 1) * d1 + int64_t(b.cj) + 1) * d2 + int64_t(b.ck) + 1;
    if (uint64_t(x) >= uint64_t(v.size()))
        throw std::overflow_error("a ball centre lies past the end of the label volume");
    return x;
}
inline int& centreElement(labelVolume& v, const medialBall& b) { return v.data()[centreIndex(v, b)]; }
inline int centreElement(const labelVolume& v, const medialBall& b) { return v.data()[centreIndex(v, b)]; }

enum GrowStrategy { medStrict = 0, median = 1, medEqs = 2, medLoose = 3 };

// The pore-growing passes over VElems; each pass reads a snapshot and writes VElems.
struct PoreGrower {
    static constexpr std::array<std::array<int32_t, 3>, 6> neighbourOffsets{{
        {0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}}};

    int64_t dims[3];
    labelVolume* VElems;
    labelVolume VElemsCopy;
    const sparseVoxels* voxelIndex;
    std::vector<medialBall>* balls;
    int32_t firstPore;
    int32_t unassigned;

    // VElemsCopy gets the extents of the volume and is left uninitialised.
    PoreGrower(labelVolume& volume, const sparseVoxels& index, std::vector<medialBall>& ballList,
               int32_t firstPoreLabel);
    PoreGrower(const PoreGrower&) = delete;
    PoreGrower& operator=(const PoreGrower&) = delete;

    uint64_t grow_pores();
    void medianElem();
    uint64_t growPoresX3();
    void growPoresOnce();
    template <GrowStrategy S>
    uint64_t growPoresGeneric();
    void retreatPoresMedian();
    void growPoresSchedule();

    // Serial steps of the schedule between passes.
    void relabelBallCentres();
    void restampRoots();

private:
    // Which voxels a pass can change: the filling passes (growth and votes) only unassigned
    // ones, the mode filter and the retreat only pore-labelled ones.
    enum passKind { fills, moves };

    // The frame shared by every pass: snapshot, one block per pool thread over the voxels,
    // one atomic count per block. rule(p, x, centre, label) sees list position p, its element
    // x and that element in the snapshot, and returns true with the new label to write.
    template <class Rule>
    uint64_t runPass(passKind kind, const Rule& rule);
    template <bool fromOpen, bool keepOpen, class Index, class Rule>
    uint64_t sweep(const Index* element, const Rule& rule);

    int64_t nbrStep[6];  // element offsets of the six face neighbours, in neighbourOffsets order
    // Built once from the voxel list, so a sweep streams 4 (or 8) bytes per voxel instead of
    // the whole record, and a vote needs no neighbour radius: the radii are fixed while the
    // grower exists.
    std::unique_ptr<uint32_t[]> element32;  // element of each listed voxel, when the volume has < 2^32 elements
    std::unique_ptr<int64_t[]> element64;   // otherwise
    // Per listed voxel, bit q: neighbour q's radius (0 off the pore space) > the voxel's own;
    // bit 6 + q: >=.
    std::unique_ptr<uint16_t[]> radiusOrder;

    // The list positions of every voxel that may be unassigned, in list order (more is
    // harmless: each pass reads the label anyway). A filling pass visits only these and keeps
    // those it leaves unassigned; the retreat and the relabel sweep, which can unassign voxels,
    // void it, and the next filling pass visits the whole list again.
    bool trackOpen;   // list positions fit in 32 bits
    bool openValid = false;
    uint64_t nOpen = 0;
    std::unique_ptr<uint32_t[]> open, nextOpen;
    std::vector<std::pair<uint64_t, uint64_t>> keptRuns;  // per block: first slot, voxels kept
};

extern template uint64_t PoreGrower::growPoresGeneric<medStrict>();
extern template uint64_t PoreGrower::growPoresGeneric<median>();
extern template uint64_t PoreGrower::growPoresGeneric<medEqs>();
extern template uint64_t PoreGrower::growPoresGeneric<medLoose>();

// The working object of an extraction: the medial surface plus pores, throats and VElems.
#pragma once

#include <array>
#include <cstdint>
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
};

enum GrowStrategy { medStrict = 0, median = 1, medEqs = 2, medLoose = 3 };

// The pore-growing passes over VElems; each pass reads a snapshot and writes VElems.
struct PoreGrower {
    static constexpr std::array<std::array<int32_t, 3>, 6> neighbourOffsets{{
        {0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}}};

    int32_t dims[3];
    labelVolume* VElems;
    labelVolume VElemsCopy;
    const sparseVoxels* voxelIndex;
    std::vector<medialBall>* balls;
    int32_t firstPore;
    int32_t unassigned;

    PoreGrower(labelVolume& volume, const sparseVoxels& index, std::vector<medialBall>& ballList,
               int32_t firstPoreLabel);

    uint64_t grow_pores();
    void medianElem();
    uint64_t growPoresX3();
    void growPoresOnce();
    template <GrowStrategy S>
    uint64_t growPoresGeneric();
    void retreatPoresMedian();
    void growPoresSchedule();
};

// Pore and throat properties and the four texts of the Statoil network format.
#pragma once

#include <span>
#include <string>

class blockNetwork;

struct statoilTexts {
    std::string node2, node1, link2, link1;
};

// Runs calcThroats, calcPores and writeStatoilTexts over arrays of its own.
statoilTexts writeNetworkStatoil(blockNetwork& net);

// Shape factor, total length and the three segment lengths (voxel units) of every throat;
// fixes degenerate areas in place and prints the statistics lines.
void calcThroats(blockNetwork& net, std::span<double> throatG, std::span<double> lenTotal,
                 std::span<double> lenPore1, std::span<double> lenPore2, std::span<double> lenThroat);

// Shape factor of every pore from label 2 on, and the split of its voxels between itself
// and its throats (rewrites the nVxls of pores and throats).
void calcPores(blockNetwork& net, std::span<const double> throatG, std::span<double> poreG);

// The link1, link2, node1 and node2 texts from the finished records and property arrays.
statoilTexts writeStatoilTexts(const blockNetwork& net, std::span<const double> throatG,
                               std::span<const double> lenTotal, std::span<const double> lenPore1,
                               std::span<const double> lenPore2, std::span<const double> lenThroat,
                               std::span<const double> poreG);

// Shape factor of a pore without throats: the next double above 0.05.
inline constexpr double defaultPoreG = 0.05000000000000001;

// One normal sample (mean 0.03125, sd 0.00625) from the per-thread generator seeded with 42;
// the second sample of each pair is kept process-wide for the next call from any thread.
double drawShapeFactor();

// The shape factor a throat below the allowed range takes from a draw s.
double limitDrawnShapeFactor(double s);

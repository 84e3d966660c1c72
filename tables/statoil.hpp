// Pore and throat properties and the four texts of the Statoil network format.
#pragma once

#include <string>

class blockNetwork;

struct statoilTexts {
    std::string node2, node1, link2, link1;
};

statoilTexts writeNetworkStatoil(blockNetwork& net);

// One normal sample (mean 0.03125, sd 0.00625) from the per-thread generator seeded with 42.
double drawShapeFactor();

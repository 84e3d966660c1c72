#include "statoil.hpp"

#include "../network/blockNetwork.hpp"

statoilTexts writeNetworkStatoil(blockNetwork&) { return {}; }
double drawShapeFactor() { return 0.0; }

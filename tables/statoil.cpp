/*
 * Sizes the property arrays by throat and pore counts, then runs calcThroats before calcPores,
 * which reads throatG, and formats the texts.
 */
#include "statoil.hpp"

#include <vector>

#include "../network/blockNetwork.hpp"

statoilTexts writeNetworkStatoil(blockNetwork& net) {
    const size_t nT = size_t(net.nThroats), nP = size_t(net.nPores);
    std::vector<double> throatG(nT), lenTotal(nT), lenPore1(nT), lenPore2(nT), lenThroat(nT), poreG(nP);
    calcThroats(net, throatG, lenTotal, lenPore1, lenPore2, lenThroat);
    calcPores(net, throatG, poreG);
    return writeStatoilTexts(net, throatG, lenTotal, lenPore1, lenPore2, lenThroat, poreG);
}

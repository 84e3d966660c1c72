#include "blockNetwork.hpp"

void blockNetwork::createPoreElements() {
    const inputSettings& s = *netSettings;
    VElems.resize(s.ni + 2, s.nj + 2, s.nk + 2);
    VElems.setConstant(-1);
}

#include "blockNetwork.hpp"

void blockNetwork::createNewThroats() {}

#include "medialSurface.hpp"

void medialSurface::paradox_pre_removeincludedballI() {}
void medialSurface::paradoxremoveincludedballI() {}
void medialSurface::refineBallCentre(medialBall&) {}
void medialSurface::moveBallUphill(medialBall&) {}

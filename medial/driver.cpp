#include "medialSurface.hpp"

void medialSurface::createBallsAndHierarchy() {}

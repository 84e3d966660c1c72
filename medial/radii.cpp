#include "medialSurface.hpp"

float medialSurface::calc_distmaps() { return 0.0f; }
void medialSurface::smoothRadius() {}

#include "medialSurface.hpp"

float medialBall::distance(const medialBall&) const { return 0.0f; }
void medialSurface::linkNearbyBalls(medialBall&) {}
void medialSurface::linkBallPair(medialBall&, medialBall&) {}

// The fixed programme of growing passes, and the serial relabelling of the ball centres.
#include <iostream>
#include <vector>

#include "blockNetwork.hpp"

namespace {

const medialBall* rootOf(const medialBall* b) {
    while (b->parent != b) b = b->parent;
    return b;
}

}  // namespace

void PoreGrower::relabelBallCentres() {
    labelVolume& v = *VElems;
    for (const medialBall& b : *balls) centreElement(v, b) = centreElement(v, *rootOf(&b));
    openValid = false;  // a root's -1 may have spread to its balls
}

void PoreGrower::restampRoots() {
    labelVolume& v = *VElems;
    int d = firstPore;
    for (const medialBall& b : *balls)
        if (b.parent == &b) centreElement(v, b) = d++;
}

void PoreGrower::growPoresSchedule() {
    // S, Md, E, L: the vote strategies; P: one growth pass; X: three; M: the mode filter;
    // Xs: X repeated until its third growth changes nothing; R: the retreat;
    // Relabel: the ball centres take their root's label; Restamp: roots get their own labels back.
    enum Step { S, Md, E, L, P, X, M, Xs, R, Relabel, Restamp };
    static const std::vector<std::vector<Step>> lines = {
        {S, S, S, Md, S, Md, S, Md, S},
        {Md, S, Md, S, Md, S},
        {E, Md, S, Md, Md, S, E, Md, Md, S},
        {E, E, E, E, E, L, E},
        {E, L, E, L, E, L, E, L, E, L, E, L},
        {P, Md, E, P, Md, P, P, P},
        {P, P, P, Md, P, P, P},
        {P, P, P, P, P, P},
        {P, X, X, X, X},
        {M, M, M, M, M},
        {P, Xs, P},
        {R, Relabel, Md, E, E, E, Md, E, E, L, E, L, E, L, E, P, X, E, P, X},
        {M, Relabel, L, Restamp},
    };
    for (const auto& line : lines) {
        for (Step step : line) {
            switch (step) {
                case S: growPoresGeneric<medStrict>(); break;
                case Md: growPoresGeneric<median>(); break;
                case E: growPoresGeneric<medEqs>(); break;
                case L: growPoresGeneric<medLoose>(); break;
                case P: growPoresOnce(); break;
                case X: growPoresX3(); break;
                case M: medianElem(); break;
                case Xs: while (growPoresX3() != 0) {} break;
                case R: retreatPoresMedian(); break;
                case Relabel: relabelBallCentres(); break;
                case Restamp: restampRoots(); break;
            }
        }
        std::cout << std::endl;
    }
}

// Throat and pore properties: shape factors, lengths and the split of voxel volume.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>

#include <Eigen/Core>

#include "../network/blockNetwork.hpp"
#include "statoil.hpp"

namespace {

// Faces are whole counts, so only an all-zero vector falls below 0.01.
float areaNorm(const float* a) { return std::sqrt((a[1] * a[1] + a[2] * a[2]) + a[0] * a[0]); }

// Pore-to-throat-ball distance and radius on one side of a throat; the inlet and outlet
// stand at the k faces and lend the throat its own radius.
void sideOf(const blockNetwork& net, int32_t p, const medialBall& b, float& d, float& R) {
    if (p >= 2) {
        const medialBall& P = *net.pores[p].ball;
        const float dk = P.ck - b.ck, dj = P.cj - b.cj, di = P.ci - b.ci;
        d = std::sqrt((dk * dk + dj * dj) + di * di);
        R = P.R;
    } else if (p == 0) {
        d = b.ck;
        R = b.R;
    } else {
        d = float(net.netSettings->nk) - b.ck;
        R = b.R;
    }
}

// A double in [0, 1) from two generator outputs, low word first; the rounding of the
// 64-bit value may reach 1.0, which is drawn again.
double canonical(std::mt19937& rng) {
    for (;;) {
        const uint64_t lo = rng();
        const uint64_t hi = rng();
        const double u = double((hi << 32) + lo) * 0x1p-64;
        if (u < 1.0) return u;
    }
}

// The normal sampler is spelled out, not taken from the library, so every platform draws
// the same values.
struct normalPairState {
    double saved = 0.0;
    bool available = false;
};

}  // namespace

double drawShapeFactor() {
    thread_local std::mt19937 shapeFactorRng(42);
    static normalPairState shapeFactorDist;
    constexpr double mean = 0.03125, sd = 0.00625;
    if (shapeFactorDist.available) {
        shapeFactorDist.available = false;
        return shapeFactorDist.saved * sd + mean;
    }
    double x, y, rho;
    do {
        const double u = canonical(shapeFactorRng);
        const double v = canonical(shapeFactorRng);
        x = 2.0 * u - 1.0;
        y = 2.0 * v - 1.0;
        rho = x * x + y * y;
    } while (rho > 1.0 || rho == 0.0);
    const double kappa = std::sqrt((-2.0 * std::log(rho)) / rho);
    shapeFactorDist.saved = x * kappa;
    shapeFactorDist.available = true;
    return (y * kappa) * sd + mean;
}

double limitDrawnShapeFactor(double s) { return s > 0.049 ? 0.0625 : std::max(0.01, s); }

void calcThroats(blockNetwork& net, std::span<double> throatG, std::span<double> lenTotal,
                 std::span<double> lenPore1, std::span<double> lenPore2, std::span<double> lenThroat) {
    std::cout << "\ncalcThroats:" << std::endl;
    int nShortThroats = 0;
    double areaSum = 0.0, areaBelowG = 0.0, areaAboveG = 0.0;
    Eigen::Matrix<float, 1, 3> areaCheckSum(0.0f, 0.0f, 0.0f);

    for (int32_t t = 0; t < net.nThroats; ++t) {
        throatNE& th = net.throats[t];
        if (areaNorm(th.area) < 0.01f) th.area[0] = 0.1f;
        areaCheckSum[0] += th.area[0];
        areaCheckSum[1] += th.area[1];
        areaCheckSum[2] += th.area[2];

        const medialBall& b = *th.toxls[1].front()->ball;
        const float Rt = b.R;
        float d1, R1, d2, R2;
        sideOf(net, th.pore1, b, d1, R1);
        sideOf(net, th.pore2, b, d2, R2);
        const float r = std::min(std::max(1.0f, R2), std::min(std::max(1.0f, R1), std::max(0.5f, Rt)));

        double L = double(d1) + double(d2);
        if (L < 3.0) {
            ++nShortThroats;
            L = 3.01;
        }
        const double l1 = th.pore1 >= 2 ? 0.67 * double(d1) : 1.0;
        const double l2 = th.pore2 >= 2 ? 0.67 * double(d2) : 1.0;
        double lt = (L - l1) - l2;
        if (lt < 1e-7) lt = 1.0;

        const double A = double(areaNorm(th.area));
        double G = (double(r) * double(r) * 0.25) / A;
        areaSum += A;
        if (G >= 0.09) {
            areaAboveG += A;
            G = std::min(0.5 * G, 0.079);
        } else if (G < 0.01) {
            areaBelowG += A;
            G = limitDrawnShapeFactor(drawShapeFactor());
        }
        throatG[t] = G;
        lenTotal[t] = L;
        lenPore1[t] = l1;
        lenPore2[t] = l2;
        lenThroat[t] = lt;
    }

    std::cout << " P1-to-P2 length < 3    for " << nShortThroats << " throats" << std::endl;
    std::cout << " shapefactor: belowAllowedG " << (areaBelowG / areaSum) * 100 << "%   aboveAllowedG "
              << (areaAboveG / areaSum) * 100 << "%" << std::endl;
    std::cout << " checkSumAt: " << areaCheckSum << std::endl;
    std::cout << "calc Pores" << std::endl;
}

namespace {

// A split count that is not a number (a pore radius that is not finite) is never converted.
bool isCount(double v) { return v >= 0.0 && v < 2147483648.0; }

}  // namespace

void calcPores(blockNetwork& net, std::span<const double> throatG, std::span<double> poreG) {
    for (int32_t p = 2; p < net.nPores; ++p) {
        poreNE& P = net.pores[p];
        const double R = double(P.ball->R);
        const int32_t n = P.nVxls < 1 ? 1 : P.nVxls;
        const double c = (R * R) * 0.25;

        double f = 1e-36, h = 5e-38;
        for (const auto& [nbr, t] : P.nbrThroats) {
            const double w = double(areaNorm(net.throats[t].area));
            h = h + throatG[t] * w;
            f = f + w;
        }
        const double g = P.nbrThroats.empty() ? defaultPoreG : h / f;
        const double q = c / g;
        const double F = f + q;

        // An infinite radius leaves q / F undefined; its limit keeps every voxel in the pore.
        const double kept = (q * n) / F;
        P.nVxls = isCount(kept) ? int32_t(kept) : n;
        for (const auto& [nbr, t] : P.nbrThroats) {
            throatNE& th = net.throats[t];
            const double w = double(areaNorm(th.area));
            const double share = (w * n) / F + double(th.nVxls);
            if (isCount(share)) th.nVxls = int32_t(share);
        }
        poreG[p] = g;
    }
}

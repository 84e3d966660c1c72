// Maximal-ball candidates, removal of included balls, sub-voxel refinement and uphill moves.
#include "medialSurface.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <vector>

#include "../common/parallelSort.hpp"
#include "../common/pool.hpp"
#include "scanRange.hpp"

// Splits the grid into 2×2×2 cells and marks in each the pore voxel of largest radius above
// minRPore; the cells are disjoint, so each block writes only its own voxels and only the count is
// shared.
void medialSurface::paradox_pre_removeincludedballI() {
    // Rounded up: ni = 5 gives Ci = 3, and cell a = 2 covers i = 4 and 5, where i = 5 fails the
    // bound check below.
    const int64_t Ci = (int64_t(ni) + 1) / 2;
    const int64_t Cj = (int64_t(nj) + 1) / 2;
    const int64_t Ck = (int64_t(nk) + 1) / 2;
    const uint64_t nCells = uint64_t(Ci * Cj * Ck);
    const int64_t strideA = Cj * Ck;
    const int64_t strideB = Ck;
    std::atomic<uint64_t> counter{0};

    parallelForBlocks(nCells, [&](uint64_t start, uint64_t end) {
        for (uint64_t n = start; n < end; ++n) {
            const int32_t a = int32_t(int64_t(n) / strideA);
            const int32_t b = int32_t((int64_t(n) % strideA) / strideB);
            const int32_t c = int32_t(int64_t(n) % Ck);
            float best = -1.0f;
            voxel* winner = nullptr;
            for (int64_t i = 2 * int64_t(a); i <= 2 * int64_t(a) + 1; ++i)
                for (int64_t j = 2 * int64_t(b); j <= 2 * int64_t(b) + 1; ++j)
                    for (int64_t k = 2 * int64_t(c); k <= 2 * int64_t(c) + 1; ++k) {
                        if (i >= image->ni || j >= image->nj || k >= image->nk) continue;
                        if (!image->isPore(i, j, k)) continue;
                        voxel* v = vxls.voxelAt(i, j, k);
                        // Strict: the first voxel of the largest radius keeps the cell.
                        if (v->R > best && v->R > minRPore) {
                            winner = v;
                            best = v->R;
                        }
                    }
            if (winner) {
                // Any non-null pointer marks a candidate; the removal pass only tests it against
                // null.
                winner->ball = &candidateBall;
                counter.fetch_add(1);
            }
        }
    });
    nBalls = counter.load();
}

// Visits candidates largest radius first and lets each survivor erase the smaller candidates its
// sphere nearly contains, so a ball erased earlier can no longer erase others.
void medialSurface::paradoxremoveincludedballI() {
    std::cout << " sorting... ";
    std::vector<voxel*> list;
    list.reserve(nBalls);
    for (voxel& v : vxls.voxels)
        if (v.ball) list.push_back(&v);
    std::cout << list.size() << " balls" << std::endl;

    // Stable, so equal radii keep the voxel storage order and the order does not depend on the
    // thread count.
    parallelStableSort(list.begin(), list.end(), [](const voxel* a, const voxel* b) { return a->R > b->R; },
                       uint32_t(nThreads));

    std::cout << " remove included balls:" << std::flush;
    const float RCorsf = medialSurfaceSettings.RCorsf;
    const float RCors = medialSurfaceSettings.RCors;
    const float noise = medialSurfaceSettings.RMedSurfNoise;
    uint64_t removed = 0;
    // Set exactly where a voxel is still a candidate, so the scans skip the rank lookup of
    // every other pore voxel.
    vbits::BitVector candidates(image->size());
    for (const voxel* c : list) candidates.set(uint64_t(image->linear(c->i, c->j, c->k)), true);

    for (uint64_t M = 0; M < list.size(); ++M) {
        voxel* v = list[M];
        if (!v->ball) continue;
        // Scans a little beyond the radius so voxels touching the sphere are included.
        const float r = v->R + 0.55f;
        // A non-finite radius has no integer scan bounds.
        if (r > 0 && std::isfinite(r)) {
            const float fi = float(v->i), fj = float(v->j), fk = float(v->k);
            const float closeDist = RCorsf * v->R + RCors;
            // The sphere is centred at the voxel's lower corner, not at its centre.
            int32_t i0, i1;
            scanRange(fi, r, ni, i0, i1);
            for (int32_t ii = i0; ii < i1; ++ii) {
                const float di = (float(ii) + 0.5f) - fi;
                const float s2 = r * r - di * di;
                // s is the half-width of the sphere's slice at row ii; a slice the sphere misses
                // is skipped, and t below does the same for each j.
                if (s2 <= 0) continue;
                const float s = std::sqrt(s2);
                int32_t j0, j1;
                scanRange(fj, s, nj, j0, j1);
                for (int32_t jj = j0; jj < j1; ++jj) {
                    const float dj = (float(jj) + 0.5f) - fj;
                    const float t2 = s2 - dj * dj;
                    if (t2 <= 0) continue;
                    const float t = std::sqrt(t2);
                    int32_t k0, k1;
                    scanRange(fk, t, nk, k0, k1);
                    const int64_t row = image->linear(ii, jj, 0);
                    for (int32_t kk = k0; kk < k1; ++kk) {
                        if (!candidates[uint64_t(row + kk)]) continue;
                        voxel* u = vxls.voxelAt(ii, jj, kk);
                        // A candidate of equal radius can be erased; one of larger or NaN radius
                        // never is.
                        if (u == v || !(u->R <= v->R)) continue;
                        const float ej = float(jj - v->j), ei = float(ii - v->i), ek = float(kk - v->k);
                        const float d = std::sqrt((ej * ej + ei * ei) + ek * ek);
                        // Erased when close to v, or when u's sphere barely pokes out of v's: with
                        // R = 5, r = 5.55 and noise 0.1, u->R = 2 at d = 3 gives 5 < 5.65, so u is
                        // erased.
                        if (d < closeDist || u->R + d < noise + r) {
                            u->ball = nullptr;
                            // Clearing the bit means a voxel is erased and counted at most once.
                            candidates.set(uint64_t(row + kk), false);
                            ++removed;
                        }
                    }
                }
            }
        }
        if (M % 10000 == 0) std::cout << "\r  remove = " << removed;
    }

    std::cout << "\r  removed = " << removed << " remained = " << list.size() - removed << " balls" << std::endl;
    nBalls = nBalls - removed;
}

namespace {

// The axes in the order k, j, i: the unit step in (i, j, k).
constexpr int32_t axisStep[3][3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};

}  // namespace

// Fits a parabola through the radii at v and its two neighbours on each axis and shifts the centre
// to its vertex: radii 2, 3, 2.5 give dm = 1, dp = -0.5 and an offset of 0.25/1.5 ≈ 0.17 toward
// the larger neighbour.
void medialSurface::refineBallCentre(medialBall& ball) {
    voxel* v = vxls.voxelAtCentre(ball);
    const int32_t idx[3] = {v->k, v->j, v->i};
    const int32_t ext[3] = {nk, nj, ni};
    double o[3] = {0.0, 0.0, 0.0};  // k, j, i
    for (int a = 0; a < 3; ++a) {
        if (!(0 < idx[a] && idx[a] < ext[a] - 1)) continue;
        const int32_t* st = axisStep[a];
        const voxel* m = vxls.voxelAt(v->i - st[0], v->j - st[1], v->k - st[2]);
        const voxel* p = vxls.voxelAt(v->i + st[0], v->j + st[1], v->k + st[2]);
        // Unlike the uphill move, a neighbour whose i is -1 cancels the fit on this axis.
        if (m->i == -1 || p->i == -1) continue;
        const float dp = p->R - v->R;
        const float dm = v->R - m->R;
        // Nearly straight radii: the vertex is meaningless.
        if (!(std::fabs(dp - dm) >= 0.01f)) continue;
        float off = ((dp + dm) * (-0.5f)) / (dp - dm);
        // Clamped so the centre stays inside its own voxel.
        if (off < -0.49f) off = -0.49f;
        if (off > 0.49f) off = 0.49f;
        o[a] = double(off);
    }
    ball.ci = float(double(float(v->i) + 0.5f) + o[2]);
    ball.cj = float(double(float(v->j) + 0.5f) + o[1]);
    ball.ck = float(double(float(v->k) + 0.5f) + o[0]);
    // The radius grows with the shift: an offset of 0.17 on one axis adds 0.95 × 0.17 ≈ 0.16.
    ball.R = float(double(v->R) + double(0.95f) * std::sqrt((o[0] * o[0] + o[1] * o[1]) + o[2] * o[2]));
}

// Steps the ball toward larger radii and hands it to the target voxel only if that voxel's radius
// is strictly larger and it holds no ball.
void medialSurface::moveBallUphill(medialBall& ball) {
    voxel* v = vxls.voxelAtCentre(ball);
    const int32_t idx[3] = {v->k, v->j, v->i};
    const int32_t ext[3] = {nk, nj, ni};
    double h[3] = {0.0, 0.0, 0.0};  // k, j, i
    double o[3] = {0.0, 0.0, 0.0};
    for (int a = 0; a < 3; ++a) {
        if (!(0 < idx[a] && idx[a] < ext[a] - 1)) continue;
        const int32_t* st = axisStep[a];
        // A neighbour outside the pore space counts with radius 0.
        const voxel* m = vxls.voxelAt(v->i - st[0], v->j - st[1], v->k - st[2]);
        const voxel* p = vxls.voxelAt(v->i + st[0], v->j + st[1], v->k + st[2]);
        const float dp = p->R - v->R;
        const float dm = v->R - m->R;
        // hh is the central difference, the slope along this axis; the offset, as in
        // refineBallCentre, is the parabola's vertex, clamped wider to ±0.59.
        const float hh = (dp + dm) * 0.5f;
        h[a] = double(hh);
        if (std::fabs(dp - dm) >= 0.01f) {
            float off = (-hh) / (dp - dm);
            if (off < -0.59f) off = -0.59f;
            if (off > 0.59f) off = 0.59f;
            o[a] = double(off);
        }
    }
    double g[3];
    for (int a = 0; a < 3; ++a) g[a] = double(1.4f) * h[a] + o[a];
    // Dividing by 0.55·|g| + 0.05 keeps the step below 1/0.55 ≈ 1.8 voxels: g = (0, 0, 1) gives L
    // = 0.6 and a step of about 1.67 along i.
    const double L = std::sqrt((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]) * double(0.55f) + double(0.05f);
    const double xk = double(ball.ck) + g[0] / L;
    const double xj = double(ball.cj) + g[1] / L;
    const double xi = double(ball.ci) + g[2] / L;
    // Non-finite radii give no target; never convert them to indices.
    if (!std::isfinite(xk) || !std::isfinite(xj) || !std::isfinite(xi)) return;
    // In 64 bits: next to the last voxel of an extent near 2^31 a target can lie past int32.
    const int64_t tk = int64_t(xk);
    const int64_t tj = int64_t(xj);
    const int64_t ti = int64_t(xi);
    // Truncation rounds toward zero, so a coordinate in (-1, 0) becomes 0 and passes this check.
    if (tk < 0 || tj < 0 || ti < 0 || tk >= vxls.nk || tj >= vxls.nj || ti >= vxls.ni) return;
    voxel* t = vxls.voxelAt(ti, tj, tk);
    // The shared solid record never takes a ball, whatever the radii.
    if (t == &vxls.solidVxl) return;
    // A tie or an occupied target leaves the ball where it is, so no voxel holds two balls.
    if (t == v || !(t->R > v->R) || t->ball) return;
    // The centre snaps to the target's voxel centre, dropping any refined offset.
    ball.vxl->ball = nullptr;
    ball.vxl = t;
    ball.ci = float(t->i) + 0.5f;
    ball.cj = float(t->j) + 0.5f;
    ball.ck = float(t->k) + 0.5f;
    ball.R = t->R;
    t->ball = &ball;
}

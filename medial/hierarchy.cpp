// The ball hierarchy: a forest over the maximal balls whose roots become pores.
#include "medialSurface.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "scanRange.hpp"

// Builds a forest over the maximal balls through parent links, with each root its own parent.
// linkNearbyBalls finds the balls whose voxels lie within a reach of a ball's centre, through the
// ballGrid blocks when ballIndex is set or by scanning pore voxels otherwise, and passes each pair
// to linkBallPair in increasing linear-index order. linkBallPair admits a pair only if the space
// between the centres is pore and wide enough and the balls nearly touch. It then re-hangs balls
// inside one tree or across two trees, reading the links left by earlier calls.
float medialBall::distance(const medialBall& other) const {
    const float di = ci - other.ci, dj = cj - other.cj, dk = ck - other.ck;
    return std::sqrt(di * di + (dk * dk + dj * dj));
}

namespace {

// Roots and chain lengths are walked afresh each time: chain lengths steer the rules, so
// the links must never be shortened while searching.
medialBall* rootOf(medialBall* b) {
    while (b->parent != b) b = b->parent;
    return b;
}

// Counts the balls from b up to its root, both included, so a root has length 1.
int64_t chainLength(const medialBall* b) {
    int64_t n = 1;
    while (b->parent != b) {
        b = b->parent;
        ++n;
    }
    return n;
}

// True only when a lies strictly above `of` in its chain. A ball is not its own ancestor here.
bool isAncestor(const medialBall* a, const medialBall* of) {
    while (of->parent != of) {
        of = of->parent;
        if (of == a) return true;
    }
    return false;
}

inline bool isRoot(const medialBall* b) { return b->parent == b; }

}  // namespace

// A counting sort. Each block's count goes one slot to the right, and the running sum turns the
// counts into start offsets. A copy of the starts advances as each ball is placed, so within a
// block the members keep the order of balls.
ballGrid::ballGrid(std::vector<medialBall>& balls, int64_t ni, int64_t nj, int64_t nk)
    : cells{(ni >> shift) + 1, (nj >> shift) + 1, (nk >> shift) + 1} {
    cellStart.assign(size_t(cells[0] * cells[1] * cells[2]) + 1, 0);
    auto cellOfBall = [&](const medialBall& b) {
        return cellOf(b.vxl->i >> shift, b.vxl->j >> shift, b.vxl->k >> shift);
    };
    for (const medialBall& b : balls) ++cellStart[size_t(cellOfBall(b)) + 1];
    for (size_t c = 1; c < cellStart.size(); ++c) cellStart[c] += cellStart[c - 1];
    members.resize(balls.size());
    std::vector<uint32_t> fill(cellStart.begin(), cellStart.end() - 1);
    for (medialBall& b : balls) members[fill[size_t(cellOfBall(b))]++] = {b.vxl->i, b.vxl->j, b.vxl->k, &b};
}

void medialSurface::linkNearbyBalls(medialBall& ball) {
    const float noise = medialSurfaceSettings.RMedSurfNoise;
    // With R = 4 and noise 1.5 the reach is 2.4 + 3 + 2 = 7.4 voxels.
    const float s = ((0.6f * ball.R) + (noise + noise)) + 2.0f;
    // A non-finite reach has no integer scan bounds.
    if (s <= 0 || !std::isfinite(s)) return;
    int32_t i0, i1;
    scanRange(ball.ci, s, ni, i0, i1);

    if (ballIndex) {
        // The balls whose voxels the row-by-row scan below would visit, met in the same order
        // (increasing i, j, k): only the blocks around the sphere are looked at.
        const ballGrid& g = *ballIndex;
        // The blocks covering the reach widened by one voxel and clamped to the image. For
        // example, c = 20.5 and r = 7.4 give voxels 12 to 28, which are blocks 1 to 3.
        auto cellRange = [](float c, float r, int32_t n, int64_t& lo, int64_t& hi) {
            lo = std::max<int64_t>(0, int64_t(std::floor(c - r)) - 1) >> ballGrid::shift;
            hi = std::min<int64_t>(n - 1, int64_t(std::floor(c + r)) + 1) >> ballGrid::shift;
        };
        int64_t a0, a1, b0, b1, c0, c1;
        cellRange(ball.ci, s, ni, a0, a1);
        cellRange(ball.cj, s, nj, b0, b1);
        cellRange(ball.ck, s, nk, c0, c1);
        std::vector<std::pair<int64_t, medialBall*>>& met = metScratch;
        met.clear();
        for (int64_t a = a0; a <= a1; ++a)
            for (int64_t b = b0; b <= b1; ++b)
                for (int64_t c = c0; c <= c1; ++c) {
                    const int64_t cell = g.cellOf(a, b, c);
                    for (uint32_t m = g.cellStart[size_t(cell)]; m < g.cellStart[size_t(cell) + 1]; ++m) {
                        const ballGrid::member& v = g.members[m];
                        medialBall* q = v.ball;
                        if (q == &ball) continue;
                        // The same per-axis bounds as the voxel scan, recomputed for this member's
                        // i and j, so a ball is kept only when its voxel lies inside the scanned
                        // sphere.
                        if (v.i < i0 || v.i >= i1) continue;
                        const float di = (float(v.i) + 0.5f) - ball.ci;
                        const float mi = s * s - di * di;
                        if (mi <= 0) continue;
                        int32_t j0, j1;
                        scanRange(ball.cj, std::sqrt(mi), nj, j0, j1);
                        if (v.j < j0 || v.j >= j1) continue;
                        const float dj = (float(v.j) + 0.5f) - ball.cj;
                        const float mj = mi - dj * dj;
                        if (mj <= 0) continue;
                        int32_t k0, k1;
                        scanRange(ball.ck, std::sqrt(mj), nk, k0, k1);
                        if (v.k < k0 || v.k >= k1) continue;
                        met.emplace_back(image->linear(v.i, v.j, v.k), q);
                    }
                }
        // Sorting by linear index restores the scan order. The order matters because each link
        // changes parents that later links read.
        std::sort(met.begin(), met.end());
        for (auto& [position, q] : met) linkBallPair(ball, *q);
        return;
    }

    // Without an index, every pore voxel inside the reach is visited, and the ball recorded on it,
    // if it is another ball, is linked.
    for (int32_t i = i0; i < i1; ++i) {
        const float di = (float(i) + 0.5f) - ball.ci;
        const float m = s * s - di * di;
        if (m <= 0) continue;
        const float h = std::sqrt(m);
        int32_t j0, j1;
        scanRange(ball.cj, h, nj, j0, j1);
        for (int32_t j = j0; j < j1; ++j) {
            const float dj = (float(j) + 0.5f) - ball.cj;
            const float m2 = m - dj * dj;
            if (m2 <= 0) continue;
            const float h2 = std::sqrt(m2);
            int32_t k0, k1;
            scanRange(ball.ck, h2, nk, k0, k1);
            for (int32_t k = k0; k < k1; ++k) {
                if (!image->isPore(i, j, k)) continue;
                const voxel* v = vxls.voxelAt(i, j, k);
                if (v->ball && v->ball != &ball) linkBallPair(ball, *v->ball);
            }
        }
    }
}

void medialSurface::linkBallPair(medialBall& pRef, medialBall& qRef) {
    const float noise = medialSurfaceSettings.RMedSurfNoise;
    const float noise2 = noise + noise;
    const float vmv = medialSurfaceSettings.vmvRadRelNf;
    medialBall* p = &pRef;
    medialBall* q = &qRef;

    // Admission: the radius-weighted point between the centres, nearer the smaller ball.
    {
        const float Rp2 = p->R * p->R, Rq2 = q->R * q->R;
        const float w = 1.0f / (Rp2 + Rq2);
        const float pc[3] = {p->ci, p->cj, p->ck};
        const float qc[3] = {q->ci, q->cj, q->ck};
        const int32_t ext[3] = {ni, nj, nk};
        int32_t t[3];
        for (int a = 0; a < 3; ++a) {
            // Example: Rp = 1 at 0 and Rq = 3 at 10 along one axis give (9*0 + 1*10)/10 = 1, next
            // to the smaller ball. The voxel there must be pore, with radius at least min(Rp,
            // Rq)*midRFrac - 0.5.
            const float m = (Rq2 * pc[a] + Rp2 * qc[a]) * w;
            // Out-of-range or undefined weighted points (zero radii) are outside the image.
            if (!(std::fabs(m) < 2147483648.0f)) return;
            t[a] = int32_t(m);
            if (t[a] < 0 || t[a] >= ext[a]) return;
        }
        const voxel* v = vxls.voxelAt(t[0], t[1], t[2]);
        if (v == &vxls.solidVxl) return;
        if (std::min(p->R, q->R) * medialSurfaceSettings.midRFrac - 0.5f > v->R) return;
    }
    const float ei = p->ci - q->ci, ej = p->cj - q->cj, ek = p->ck - q->ck;
    const float d = std::sqrt((ej * ej + ei * ei) + ek * ek);
    // The centres may be at most Rp + Rq + 1 + noise apart, less a 1% margin. Rp = 2, Rq = 3 and
    // noise 1 allow d up to 7/1.01, about 6.93.
    if (1.01 * double(d) > double(((p->R + q->R) + 1.0f) + noise)) return;

    enum class next { sameTree, differentTree };
    next rule;
    {
        medialBall* pp = p->parent;
        medialBall* qp = q->parent;
        const bool pRoot = isRoot(p), qRoot = isRoot(q);
        // With two roots, the larger ball becomes the parent, p on a tie, and nothing else moves.
        if (pRoot && qRoot) {
            if (p->R >= q->R)
                q->parent = p;
            else
                p->parent = q;
            return;
        }
        // q is a root and p is not. q goes under a p at least as large, p goes under a q at least
        // as large as p's parent, and q goes under p if their radii agree within the noise bounds.
        // Otherwise the trees stay apart.
        if (qRoot) {
            if (rootOf(p) == q) return;
            if (p->R >= q->R) {
                q->parent = p;
                rule = next::sameTree;
            } else if (q->R >= pp->R) {
                p->parent = q;
                return;
            } else if (p->R >= q->R - noise && vmv * p->R + noise >= q->R) {
                q->parent = p;
                rule = next::sameTree;
            } else {
                rule = next::differentTree;
            }
        } else if (pRoot) {
            // The same rules with p and q exchanged.
            if (rootOf(q) == p) return;
            if (q->R >= p->R) {
                p->parent = q;
                rule = next::sameTree;
            } else if (p->R >= qp->R) {
                q->parent = p;
                return;
            } else if (q->R >= p->R - noise && vmv * q->R + noise >= p->R) {
                p->parent = q;
                rule = next::sameTree;
            } else {
                rule = next::differentTree;
            }
        } else {
            rule = rootOf(p) == rootOf(q) ? next::sameTree : next::differentTree;
        }
    }

    if (rule == next::sameTree) {
        medialBall* pp = p->parent;
        medialBall* qp = q->parent;
        const int64_t dn = chainLength(p) - chainLength(q);
        const float dp = pp->distance(*p);
        const float dq = qp->distance(*q);
        if (dn >= 1) {
            bool tryLoose = dn == 1;
            if (dn >= 2) {
                // When p is two or more deeper, p moves to q if its radius gain per distance
                // towards q beats that towards its present parent. If not, the loose test below is
                // tried.
                if ((((q->R - p->R) + noise2) + 0.01f) / (0.2f + d) > ((pp->R - p->R) + noise2) / (0.25f + dp))
                    p->parent = q;
                else
                    tryLoose = true;
            }
            // The loose test uses other offsets and refuses q when p is above q, since that would
            // close a loop.
            if (tryLoose && ((q->R - p->R) + noise2) / (d + 1.3f) > ((pp->R - p->R) + noise2) / (dp + 1.2f) &&
                !isAncestor(p, q))
                p->parent = q;
        } else if (dn <= -1) {
            bool tryLoose = dn == -1;
            if (dn <= -2) {
                if ((((p->R - q->R) + noise2) + 0.01f) / (0.2f + d) > ((qp->R - q->R) + noise2) / (0.25f + dq))
                    q->parent = p;
                else
                    tryLoose = true;
            }
            if (tryLoose && ((p->R - q->R) + noise2) / (d + 1.3f) > ((qp->R - q->R) + noise2) / (dq + 1.2f) &&
                !isAncestor(q, p))
                q->parent = p;
        }
        // Re-hanging inside one tree must leave both balls under one root; otherwise a
        // std::runtime_error is raised.
        if (rootOf(p) != rootOf(q)) {
            std::cout << "sdsdsds" << std::endl;
            throw std::runtime_error("sdsdsds");
        }
        return;
    }

    // Different trees. Merge of close roots.
    {
        medialBall* A = rootOf(p);
        medialBall* B = rootOf(q);
        const float ai = A->ci - B->ci, aj = A->cj - B->cj, ak = A->ck - B->ck;
        const float rootDist2 = (ai * ai + aj * aj) + ak * ak;
        const float bracket = ((A->R + B->R) * 0.5f) + noise2;
        // The roots are close. After the swap, A is the larger root and B, of radius Rs, the
        // smaller one.
        if (bracket * bracket * medialSurfaceSettings.lenNf > rootDist2) {
            if (B->R > A->R) {
                std::swap(p, q);
                std::swap(A, B);
            }
            const float Rs = B->R;
            if (Rs < vmv * q->R + noise && Rs < vmv * p->R + noise && Rs < vmv * p->parent->R + noise) {
                // Turn the lower part of q's chain round and hang it into p's tree.
                for (;;) {
                    if (isRoot(q)) {
                        q->parent = p;
                        return;
                    }
                    medialBall* r = q->parent;
                    // Reversal stops at the first ball whose vmvRadRelNf-scaled radius plus noise
                    // no longer exceeds Rs. That ball and those above it stay in B's tree, and the
                    // exchange below starts from the last p and q.
                    if (!(vmv * r->R + noise > Rs)) break;
                    q->parent = p;
                    p = q;
                    q = r;
                }
            }
        }
    }

    // Exchange along the chains.
    medialBall* A = rootOf(p);
    medialBall* B = rootOf(q);
    int64_t nP = chainLength(p);
    int64_t nQ = chainLength(q);
    // L, the root distance plus half the noise, is added to every distance. keep scores a ball's
    // radius gain to its parent per distance from its own root. move scores its gain to y per
    // distance from the other root.
    const float L = A->distance(*B) + 0.5f * noise;
    const float keepNoise = 0.55f * noise;
    const float moveNoise = 0.5f * noise;
    auto keep = [&](const medialBall* x, const medialBall* home) {
        return ((x->parent->R - x->R) + keepNoise) / (home->distance(*x) + L);
    };
    auto move = [&](const medialBall* x, const medialBall* y, const medialBall* other) {
        return ((y->R - x->R) + moveNoise) / (other->distance(*x) + L);
    };

    medialBall* e = p;
    medialBall* c = q;
    // The longer chain, p's on a tie, gives up balls from p upward, each hung under the ball moved
    // before it, until keeping wins or the counters cross. The counters start as chain lengths and
    // shift by one per move.
    if (nP >= nQ) {
        medialBall* a = p;
        medialBall* b = q;
        for (;;) {
            if (keep(a, A) >= move(a, b, B)) {
                if (nQ < nP) return;
                e = a;
                c = b;
                break;
            }
            medialBall* a1 = a->parent;
            a->parent = b;
            --nP;
            ++nQ;
            if (nQ > nP) {
                e = a1;
                c = a;
                break;
            }
            b = a;
            a = a1;
        }
    }
    // Balls of the other chain, walking upward from c, move under e while moving beats keeping,
    // until nP exceeds nQ.
    for (;;) {
        if (keep(c, B) >= move(c, e, A)) return;
        medialBall* c1 = c->parent;
        c->parent = e;
        ++nP;
        --nQ;
        if (nP > nQ) return;
        e = c;
        c = c1;
    }
}

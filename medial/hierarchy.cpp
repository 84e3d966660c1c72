// The ball hierarchy: a forest over the maximal balls whose roots become pores.
#include "medialSurface.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <utility>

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

int64_t chainLength(const medialBall* b) {
    int64_t n = 1;
    while (b->parent != b) {
        b = b->parent;
        ++n;
    }
    return n;
}

bool isAncestor(const medialBall* a, const medialBall* of) {
    while (of->parent != of) {
        of = of->parent;
        if (of == a) return true;
    }
    return false;
}

inline bool isRoot(const medialBall* b) { return b->parent == b; }

}  // namespace

void medialSurface::linkNearbyBalls(medialBall& ball) {
    const float noise = medialSurfaceSettings.RMedSurfNoise;
    const float s = ((0.6f * ball.R) + (noise + noise)) + 2.0f;
    // A non-finite reach has no integer scan bounds.
    if (s <= 0 || !std::isfinite(s)) return;
    const int32_t i0 = std::max(0, int32_t(std::ceil((ball.ci - s) - 0.5f)));
    const int32_t i1 = std::min(ni, int32_t(std::floor((ball.ci + s) - 0.5f)) + 1);
    for (int32_t i = i0; i < i1; ++i) {
        const float di = (float(i) + 0.5f) - ball.ci;
        const float m = s * s - di * di;
        if (m <= 0) continue;
        const float h = std::sqrt(m);
        const int32_t j0 = std::max(0, int32_t(std::ceil((ball.cj - h) - 0.5f)));
        const int32_t j1 = std::min(nj, int32_t(std::floor((h + ball.cj) - 0.5f)) + 1);
        for (int32_t j = j0; j < j1; ++j) {
            const float dj = (float(j) + 0.5f) - ball.cj;
            const float m2 = m - dj * dj;
            if (m2 <= 0) continue;
            const float h2 = std::sqrt(m2);
            const int32_t k0 = std::max(0, int32_t(std::ceil((ball.ck - h2) - 0.5f)));
            const int32_t k1 = std::min(nk, int32_t(std::floor((h2 + ball.ck) - 0.5f)) + 1);
            const int64_t row = (int64_t(i) * nj + j) * nk;
            for (int32_t k = k0; k < k1; ++k) {
                if (ballMask ? !(*ballMask)[uint64_t(row + k)] : !image->isPore(uint64_t(row + k))) continue;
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
    if (1.01 * double(d) > double(((p->R + q->R) + 1.0f) + noise)) return;

    enum class next { sameTree, differentTree };
    next rule;
    {
        medialBall* pp = p->parent;
        medialBall* qp = q->parent;
        const bool pRoot = isRoot(p), qRoot = isRoot(q);
        if (pRoot && qRoot) {
            if (p->R >= q->R)
                q->parent = p;
            else
                p->parent = q;
            return;
        }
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
                if ((((q->R - p->R) + noise2) + 0.01f) / (0.2f + d) > ((pp->R - p->R) + noise2) / (0.25f + dp))
                    p->parent = q;
                else
                    tryLoose = true;
            }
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

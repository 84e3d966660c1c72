#include "edt.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "../common/pool.hpp"

namespace edt {

namespace {

constexpr float largestFloat = std::numeric_limits<float>::max();
constexpr float infinity = std::numeric_limits<float>::infinity();

// The smaller operand; where exactly one is NaN, the other one.
inline float minOf(float a, float b) {
    const float m = b < a ? b : a;
    return a != a ? b : m;
}

// Where the parabolas rooted at q and v meet.
inline float cross(const float* G, long long q, long long v, float w2) {
    const float K = float(q - v) * w2;
    const float num = (G[q] - G[v]) + float(q + v) * K;
    return float(double(num) / (2.0 * double(K)));
}

// Lower envelope of the n >= 1 values G (the line from its first nonzero value on), written to
// out[0], out[stride], ...; P holds n positions and B n + 1 bounds.
void envelopeCore(const float* G, long long n, float* out, long long stride, float w2,
                  bool backgroundBorder, bool leadingZeros, long long* P, float* B) {
    long long k = 0;
    P[0] = 0;
    B[0] = -infinity;
    B[1] = infinity;
    for (long long q = 1; q < n; ++q) {
        float s = cross(G, q, P[k], w2);
        while (k > 0 && s <= B[k]) {
            --k;
            s = cross(G, q, P[k], w2);
        }
        ++k;
        P[k] = q;
        B[k] = s;
        B[k + 1] = infinity;
    }

    k = 0;
    for (long long q = 0; q < n; ++q) {
        while (float(q) > B[k + 1]) ++k;
        const long long v = P[k];
        const float d = float(q - v);
        float value = d * d * w2 + G[v];
        if (backgroundBorder) {
            const float after = float(n - q);
            const float before = float(q + 1);
            value = minOf(value, minOf(after * after * w2, before * before * w2));
        } else if (leadingZeros) {
            const float before = float(q + 1);
            value = minOf(value, before * before * w2);
        }
        out[q * stride] = value;
    }
}

// Per-block temporaries, sized once for the longest line instead of once per line, and for no
// more lines than the block has: one long line alone (a thin image) needs no sixteen-line tile.
struct lineScratch {
    std::unique_ptr<long long[]> P;
    std::unique_ptr<float[]> B;
    std::unique_ptr<float[]> tile;

    lineScratch(long long L, long long group)
        : P(std::make_unique_for_overwrite<long long[]>(std::size_t(L))),
          B(std::make_unique_for_overwrite<float[]>(std::size_t(L + 1))),
          tile(std::make_unique_for_overwrite<float[]>(std::size_t(L * group))) {}
};

// Lines sharing one tile: consecutive in memory, so a strided pass reads whole cache lines.
constexpr long long groupWidth = 16;

// count (<= groupWidth) lines of length L whose g-th one starts at a + g, element t at t*S:
// gathered into a contiguous tile, then each enveloped from the tile back into the array.
void envelopeGroup(float* a, long long count, long long S, long long L, float w2,
                   bool backgroundBorder, lineScratch& scratch) {
    float* tile = scratch.tile.get();
    for (long long t = 0; t < L; ++t) {
        const float* row = a + t * S;
        for (long long g = 0; g < count; ++g) tile[g * L + t] = row[g];
    }
    for (long long g = 0; g < count; ++g) {
        const float* line = tile + g * L;
        long long t0 = 0;
        while (t0 < L && line[t0] == 0) ++t0;
        if (t0 == L) continue;
        envelopeCore(line + t0, L - t0, a + g + t0 * S, S, w2, backgroundBorder, t0 > 0,
                     scratch.P.get(), scratch.B.get());
    }
}

}  // namespace

void rowpass1d(const vbits::BitVector& bits, uint64_t first, float* d, long long nx, float hx,
               bool backgroundBorder) {
    if (nx <= 0) return;
    const uint64_t* words = bits.data();
    // Branch-free select: random bits would defeat the branch predictor.
    auto setOrZero = [words, first](long long x, float value) {
        const uint64_t p = first + uint64_t(x);
        const uint32_t keep = 0u - uint32_t((words[p >> 6] >> (p & 63)) & 1u);
        return std::bit_cast<float>(std::bit_cast<uint32_t>(value) & keep);
    };
    d[0] = setOrZero(0, backgroundBorder ? hx : infinity);
    for (long long x = 1; x < nx; ++x) d[x] = setOrZero(x, d[x - 1] + hx);
    if (backgroundBorder) {
        d[nx - 1] = setOrZero(nx - 1, hx);
        for (long long x = nx - 2; x >= 1; --x) d[x] = minOf(d[x + 1] + hx, d[x]);
    } else if (nx >= 2) {
        for (long long x = nx - 2; x >= 0; --x) d[x] = minOf(d[x + 1] + hx, d[x]);
    }
    for (long long x = 0; x < nx; ++x) d[x] = d[x] * d[x];
}

void envelope1d(float* f, long long L, long long stride, float h, bool backgroundBorder) {
    if (L <= 0) return;
    long long t0 = 0;
    while (t0 < L && f[t0 * stride] == 0) ++t0;
    if (t0 == L) return;
    const long long n = L - t0;
    const float w2 = h * h;
    auto P = std::make_unique_for_overwrite<long long[]>(std::size_t(n));
    auto G = std::make_unique_for_overwrite<float[]>(std::size_t(n));
    auto B = std::make_unique_for_overwrite<float[]>(std::size_t(n + 1));
    for (long long u = 0; u < n; ++u) G[u] = f[(t0 + u) * stride];
    envelopeCore(G.get(), n, f + t0 * stride, stride, w2, backgroundBorder, t0 > 0, P.get(), B.get());
}

void tofinite(float* values, long long n) {
    parallelForBlocks(n > 0 ? uint64_t(n) : 0, [values](uint64_t start, uint64_t end) {
        for (uint64_t i = start; i < end; ++i)
            if (std::fabs(values[i]) > largestFloat) values[i] = largestFloat;
    });
}

void toinfinite(float* values, long long n) {
    parallelForBlocks(n > 0 ? uint64_t(n) : 0, [values](uint64_t start, uint64_t end) {
        for (uint64_t i = start; i < end; ++i)
            if (values[i] >= largestFloat) values[i] = infinity;
    });
}

std::unique_ptr<float[]> _binary_edt3dsq(const vbits::BitVector& bits, long long nx, long long ny,
                                         long long nz, float hx, float hy, float hz,
                                         bool backgroundBorder) {
    // A negative extent would make the row and line counts meaningless.
    if (nx < 0 || ny < 0 || nz < 0) throw std::invalid_argument("negative extent in the distance transform");
    const long long N = nx * ny * nz;
    auto out = std::make_unique_for_overwrite<float[]>(std::size_t(N));
    float* a = out.get();
    const long long plane = nx * ny;

    parallelForBlocks(uint64_t(ny * nz), [&](uint64_t start, uint64_t end) {
        for (uint64_t r = start; r < end; ++r) {
            const long long y = (long long)r % ny, z = (long long)r / ny;
            const long long first = nx * y + plane * z;
            rowpass1d(bits, uint64_t(first), a + first, nx, hx, backgroundBorder);
        }
    });

    if (!backgroundBorder) tofinite(a, N);

    // Along y: lines of one z with consecutive x share a tile.
    const float wy = hy * hy;
    parallelForBlocks(uint64_t(nx * nz), [&](uint64_t start, uint64_t end) {
        lineScratch scratch(ny, std::min<long long>(groupWidth, (long long)(end - start)));
        for (uint64_t l = start; l < end;) {
            const long long x = (long long)l % nx, z = (long long)l / nx;
            const long long count = std::min<long long>({groupWidth, (long long)(end - l), nx - x});
            envelopeGroup(a + x + plane * z, count, nx, ny, wy, backgroundBorder, scratch);
            l += uint64_t(count);
        }
    });

    // Along z: consecutive lines are consecutive in memory.
    const float wz = hz * hz;
    parallelForBlocks(uint64_t(plane), [&](uint64_t start, uint64_t end) {
        lineScratch scratch(nz, std::min<long long>(groupWidth, (long long)(end - start)));
        for (uint64_t l = start; l < end;) {
            const long long count = std::min<long long>(groupWidth, (long long)(end - l));
            envelopeGroup(a + l, count, plane, nz, wz, backgroundBorder, scratch);
            l += uint64_t(count);
        }
    });

    if (!backgroundBorder) toinfinite(a, N);
    return out;
}

}  // namespace edt

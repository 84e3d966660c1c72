// A medialSurface over a small hand-made image, with its mask, image and settings kept alive.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/poreImage.hpp"
#include "common/settings.hpp"
#include "medial/medialSurface.hpp"

namespace medialtest {

// Redirects std::cout into a string for its lifetime.
class coutCapture {
public:
    coutCapture() : old_(std::cout.rdbuf(text_.rdbuf())) {}
    ~coutCapture() { std::cout.rdbuf(old_); }
    std::string str() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
};

inline inputSettings settingsFor(int ni, int nj, int nk, inputSettings s = {}) {
    s.ni = ni;
    s.nj = nj;
    s.nk = nk;
    s.dx = 1.0f;
    return s;
}

// bytes in (i, j, k) order, k fastest.
struct stage {
    inputSettings settings;
    poreMask mask;
    poreImage image;
    medialSurface ms;

    stage(int ni, int nj, int nk, const std::vector<unsigned char>& bytes, inputSettings s = {})
        : settings(settingsFor(ni, nj, nk, s)),
          mask(packPoreMask(bytes.data(), bytes.size())),
          image(mask, ni, nj, nk),
          ms(settings, image) {}
};

inline uint64_t nextRandom(uint64_t& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
}

// Pore with probability percent/100; the first voxel solid and the second pore, so both kinds exist.
inline std::vector<unsigned char> randomBytes(uint64_t n, unsigned percent, uint64_t seed) {
    std::vector<unsigned char> b(n);
    for (auto& x : b) x = nextRandom(seed) % 100 < percent;
    b[0] = 0;
    if (n > 1) b[1] = 1;
    return b;
}

}  // namespace medialtest

/*
 * Packs the low bit of byte 64w + t into bit t of word w of a fresh mask.
 */
#include "poreImage.hpp"

poreMask packPoreMask(const unsigned char* bytes, uint64_t n) {
    poreMask m(n);
    uint64_t* words = m.data();
    const uint64_t full = n / 64;
    for (uint64_t w = 0; w < full; ++w) {
        const unsigned char* b = bytes + w * 64;
        uint64_t word = 0;
        for (int t = 0; t < 64; ++t) word |= uint64_t(b[t] & 1u) << t;
        words[w] = word;
    }
    uint64_t word = 0;
    for (uint64_t p = full * 64; p < n; ++p) word |= uint64_t(bytes[p] & 1u) << (p & 63);
    // Word n/64 always exists, and stays zero when n is a multiple of 64.
    words[full] = word;
    return m;
}

// A plain bit vector with a two-level rank directory (one 64-bit count per 65,536 bits,
// one 16-bit count per 512 bits), so a rank costs two table reads and at most eight popcounts.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vbits {

class BitVector {
public:
    explicit BitVector(uint64_t nBits)
        : nBits_(nBits), nWords_(nBits / 64 + 1), words_(new uint64_t[nWords_]()) {}

    uint64_t size() const { return nBits_; }
    uint64_t wordCount() const { return nWords_; }
    const uint64_t* data() const { return words_.get(); }
    uint64_t* data() { return words_.get(); }

    bool operator[](uint64_t p) const { return (words_[p >> 6] >> (p & 63)) & 1u; }
    void set(uint64_t p, bool value) {
        uint64_t& w = words_[p >> 6];
        w = (w & ~(uint64_t(1) << (p & 63))) | (uint64_t(value) << (p & 63));
    }

    // Number of set bits at positions a to b - 1 (a <= b <= size).
    uint64_t countRange(uint64_t a, uint64_t b) const {
        if (a >= b) return 0;
        const uint64_t wa = a >> 6, wb = (b - 1) >> 6;
        const uint64_t lowMask = ~uint64_t(0) << (a & 63);
        const uint64_t highMask = ~uint64_t(0) >> (63 - ((b - 1) & 63));
        if (wa == wb) return std::popcount(words_[wa] & lowMask & highMask);
        uint64_t c = std::popcount(words_[wa] & lowMask);
        for (uint64_t w = wa + 1; w < wb; ++w) c += std::popcount(words_[w]);
        return c + std::popcount(words_[wb] & highMask);
    }

private:
    uint64_t nBits_;
    uint64_t nWords_;
    std::unique_ptr<uint64_t[]> words_;
};

class WideRank {
public:
    WideRank() = default;
    explicit WideRank(const BitVector& bv) { build(bv); }

    // Only 512-bit blocks that end before the last word are counted, so bits past the
    // vector's end never enter a count.
    void build(const BitVector& bv) {
        bits_ = bv.data();
        const uint64_t W = bv.wordCount();
        superCounts_.assign(W / 1024 + 1, 0);
        blockCounts_.assign(W / 8 + 1, 0);
        uint64_t total = 0;
        for (uint64_t w = 0; w < W; ++w) {
            if ((w & 1023) == 0) superCounts_[w >> 10] = total;
            if ((w & 7) == 0) blockCounts_[w >> 3] = uint16_t(total - superCounts_[w >> 10]);
            if (w + 1 < W) total += std::popcount(bits_[w]);
        }
    }

    // Number of set bits at positions below p (p up to the bit count).
    uint64_t rank(uint64_t p) const {
        const uint64_t word = p >> 6;
        uint64_t r = superCounts_[p >> 16] + blockCounts_[p >> 9];
        for (uint64_t w = (p >> 9) << 3; w < word; ++w) r += std::popcount(bits_[w]);
        if (p & 63) r += std::popcount(bits_[word] & ((uint64_t(1) << (p & 63)) - 1));
        return r;
    }

private:
    const uint64_t* bits_ = nullptr;
    std::vector<uint64_t> superCounts_;
    std::vector<uint16_t> blockCounts_;
};

}  // namespace vbits

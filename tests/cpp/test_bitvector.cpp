/*
 * Checks that packPoreMask keeps only the lowest bit of each byte, and that poreImage::rank(p)
 * counts the set bits at positions below p. The checks use hand-worked cases, a running count over
 * pseudo-random bits, and poreMask::countRange over pairs of cuts. Each image is built from its
 * mask with extents 1, 1 and n, so the mask is one line of n positions. Chosen positions sit on
 * and beside 64, 512, 65536 and 131072.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/poreImage.hpp"

namespace {

poreMask maskOf(const std::vector<unsigned char>& bytes) { return packPoreMask(bytes.data(), bytes.size()); }

TEST(PoreMask, LowestBitDecides) {
    // 2 gives false and 3 gives true: only bit 0 of a byte counts, not whether the byte is
    // nonzero.
    const poreMask m = maskOf({0, 1, 2, 3, 255});
    const bool expected[] = {false, true, false, true, true};
    for (int p = 0; p < 5; ++p) EXPECT_EQ(m[p], expected[p]) << p;
}

struct RankCase {
    uint64_t n;
    std::vector<uint64_t> pores;  // empty: every position is pore
    std::vector<std::pair<uint64_t, uint64_t>> ranks;
};

void PrintTo(const RankCase& c, std::ostream* os) { *os << "n=" << c.n; }

class Rank : public ::testing::TestWithParam<RankCase> {};

TEST_P(Rank, CountsSetBitsBelowPosition) {
    const RankCase& c = GetParam();
    // With no pores listed every byte is 1; otherwise all start at 0 and only the listed positions
    // are set. n = 0 gives an empty mask whose rank(0) must be 0.
    std::vector<unsigned char> bytes(c.n, c.pores.empty() ? 1 : 0);
    for (uint64_t p : c.pores) bytes[p] = 1;
    const poreMask m = maskOf(bytes);
    const poreImage img(m, 1, 1, int64_t(c.n));
    for (auto [p, r] : c.ranks) EXPECT_EQ(img.rank(p), r) << "rank(" << p << ")";
}

// For pores {3, 700}, rank(3) is 0 and rank(4) is 1: the bit at p itself is not counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rank,
    ::testing::Values(RankCase{0, {}, {{0, 0}}},
                      RankCase{64, {}, {{0, 0}, {63, 63}, {64, 64}}},
                      RankCase{128, {}, {{128, 128}, {100, 100}}},
                      RankCase{65541, {}, {{512, 512}, {65536, 65536}, {65541, 65541}, {65537, 65537}}},
                      RankCase{1000, {3, 700}, {{3, 0}, {4, 1}, {700, 1}, {701, 2}, {1000, 2}}},
                      RankCase{200000, {0, 511, 512, 65535, 65536, 131071, 199999},
                               {{512, 2}, {513, 3}, {65536, 4}, {65537, 5}, {131072, 6}, {200000, 7}}}));

TEST(Rank, MatchesCountingOnRandomBits) {
    uint64_t state = 12345;
    const uint64_t n = 300001;
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The fixed seed makes the bits repeatable; about a third of them are set.
        b = (state >> 33) % 3 == 0;
    }
    const poreMask m = maskOf(bytes);
    const poreImage img(m, 1, 1, int64_t(n));
    uint64_t count = 0;
    for (uint64_t p = 0; p <= n; ++p) {
        if (p % 977 == 0 || p == n) {
            ASSERT_EQ(img.rank(p), count) << p;
        }
        // count grows only after the check, so at p it holds the set bits below p.
        if (p < n) count += bytes[p];
    }
}

}  // namespace

namespace {

TEST(BitVector, CountRangeMatchesRankDifferences) {
    uint64_t state = 99;
    const uint64_t n = 5000;
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = (state >> 40) & 1;
    }
    const poreMask m = maskOf(bytes);
    const poreImage img(m, 1, 1, int64_t(n));
    const uint64_t cuts[] = {0, 1, 63, 64, 65, 127, 128, 500, 511, 512, 513, 1000, 4095, 4999, 5000};
    for (uint64_t a : cuts)
        for (uint64_t b : cuts)
            if (a <= b) {
                // Pairs with a equal to b check that an empty range counts 0.
                ASSERT_EQ(m.countRange(a, b), img.rank(b) - img.rank(a)) << a << ".." << b;
            }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/pool.hpp"

namespace {

using blockList = std::vector<std::pair<uint64_t, uint64_t>>;

blockList blocksOf(uint64_t n) {
    blockList seen;
    std::mutex lock;
    parallelForBlocks(n, [&](uint64_t s, uint64_t e) {
        std::lock_guard<std::mutex> hold(lock);
        seen.emplace_back(s, e);
    });
    std::sort(seen.begin(), seen.end());
    return seen;
}

struct SplitCase {
    int threads;
    uint64_t n;
    blockList blocks;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.n << " items on " << c.threads << " threads"; }

class BlockSplit : public ::testing::TestWithParam<SplitCase> {
protected:
    void TearDown() override { destroyThreadPool(); }
};

TEST_P(BlockSplit, ContiguousBlocksFirstOnesLonger) {
    const SplitCase& c = GetParam();
    destroyThreadPool();
    nThreads = c.threads;
    EXPECT_EQ(blocksOf(c.n), c.blocks);
    ASSERT_TRUE(threadPool);  // the loop creates the pool even with nothing to do
    EXPECT_EQ(threadPool->get_thread_count(), std::size_t(c.threads));
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockSplit,
                         ::testing::Values(SplitCase{4, 10, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
                                           SplitCase{2, 125, {{0, 63}, {63, 125}}},
                                           SplitCase{8, 3, {{0, 1}, {1, 2}, {2, 3}}},
                                           SplitCase{3, 0, {}}));

TEST(Pool, ZeroThreadsMeansHardwareConcurrency) {
    destroyThreadPool();
    nThreads = 0;
    blocksOf(1);
    const unsigned hw = std::thread::hardware_concurrency();
    EXPECT_EQ(threadPool->get_thread_count(), hw ? hw : 1u);
    destroyThreadPool();
}

// A pool left alive by a failed call keeps its size for the next call, until destroyed.
TEST(Pool, SurvivesFailureAndKeepsItsSize) {
    destroyThreadPool();
    nThreads = 2;
    EXPECT_THROW(parallelForBlocks(100, [](uint64_t s, uint64_t) {
                     if (s > 0) throw std::runtime_error("block failed");
                 }),
                 std::runtime_error);
    ASSERT_TRUE(threadPool);
    nThreads = 8;
    EXPECT_EQ(blocksOf(100).size(), 2u);
    destroyThreadPool();
    EXPECT_FALSE(threadPool);
    EXPECT_EQ(blocksOf(100).size(), 8u);
    destroyThreadPool();
}

TEST(Pool, AssignVoxelCopiesWholeVolume) {
    destroyThreadPool();
    for (int threads : {1, 3, 8}) {
        nThreads = threads;
        labelVolume a(5, 5, 5), b(5, 5, 5);
        for (long long p = 0; p < a.size(); ++p) a.data()[p] = int(p * 7 - 300);
        b.setConstant(-1);
        assign_voxel(a, b);
        for (long long p = 0; p < a.size(); ++p) ASSERT_EQ(b.data()[p], a.data()[p]) << threads;
        destroyThreadPool();
    }
}

}  // namespace

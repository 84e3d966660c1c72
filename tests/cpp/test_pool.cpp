#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/parallelSort.hpp"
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARDEL_SANITIZED 1
#endif

long threadsAlive() {
    return long(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator()));
}

uint64_t addressSpaceInUse() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

// Runs check in a forked child after limit(), which returns false where it cannot set the
// limit; the child's exit code is the number of failed expectations.
void inChild(bool (*limit)(), void (*check)()) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!limit()) _exit(100);
        check();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An address space with room for a few dozen thread stacks only, so thread starts fail long
// before the count asked for.
bool littleAddressSpace() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = addressSpaceInUse() + (256u << 20);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Enough threads that N² wake-ups stand far above a few per thread.
constexpr long manyThreads = 300;

// Room for manyThreads more threads, as a user whom the limit holds (root is not held).
bool fewThreadsAsNobody() {
    const rlimit limit{rlim_t(threadsAlive() + manyThreads), rlim_t(threadsAlive() + manyThreads)};
    return setrlimit(RLIMIT_NPROC, &limit) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// Threads that cannot be started end the pass with threadStartError (a MemoryError in Python)
// naming the count; the threads already started are joined, and a later pool works.
TEST(ThreadStart, PoolThatCannotStartRaisesAndReleasesItsThreads) {
#ifdef VARDEL_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    destroyThreadPool();
    inChild(littleAddressSpace, [] {
        nThreads = 100000;
        try {
            blocksOf(10);
            ADD_FAILURE() << "100000 threads started under the limit";
        } catch (const threadStartError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("cannot start 100000 worker threads: ", 0), 0u) << e.what();
        }
        EXPECT_FALSE(threadPool);
        EXPECT_EQ(threadsAlive(), 1);
        nThreads = 2;
        EXPECT_EQ(blocksOf(10).size(), 2u);
        destroyThreadPool();
    });
}

TEST(ThreadStart, SortThatCannotStartRaisesAndReleasesItsThreads) {
#ifdef VARDEL_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    inChild(littleAddressSpace, [] {
        std::vector<int> v(1 << 22);
        std::iota(v.begin(), v.end(), 0);
        std::shuffle(v.begin(), v.end(), std::mt19937(7));  // sorted input would start no thread
        // 4M elements allow 512 sorting threads; the limit leaves room for a few dozen.
        try {
            parallelStableSort(v.begin(), v.end(), std::less<int>(), 512u);
            ADD_FAILURE() << "512 sorting threads started under the limit";
        } catch (const threadStartError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("cannot start 512 sorting threads: ", 0), 0u) << e.what();
        }
        EXPECT_EQ(threadsAlive(), 1);
        parallelStableSort(v.begin(), v.end(), std::less<int>(), 2u);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    });
}

// Times the process's threads went to sleep: each wake-up of a waiting worker is one.
long voluntarySwitches() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_nvcsw;
}

// Ending a pool's threads one after another must not wake every waiting worker at each end,
// which makes N threads cost N² wake-ups: each worker sleeps a few times while the pool ends.
TEST(PoolEnd, WakesEachWorkerAFewTimes) {
    destroyThreadPool();
    nThreads = int(manyThreads);
    blocksOf(1000);
    const long before = voluntarySwitches();
    destroyThreadPool();
    EXPECT_LT(voluntarySwitches() - before, 20 * manyThreads);
}

// The same where a start fails part way and the threads already started are ended.
TEST(ThreadStart, FailedStartWakesEachStartedWorkerAFewTimes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user, whom RLIMIT_NPROC holds";
    inChild(fewThreadsAsNobody, [] {
        nThreads = 2;
        blocksOf(10);  // a sanitizer starts threads of its own with the first one
        destroyThreadPool();
        const long base = threadsAlive();
        nThreads = 5000;
        const long before = voluntarySwitches();
        try {
            blocksOf(10);
            ADD_FAILURE() << "5000 threads started with room for " << manyThreads;
        } catch (const threadStartError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("cannot start 5000 worker threads: ", 0), 0u) << e.what();
        }
        EXPECT_LT(voluntarySwitches() - before, 20 * manyThreads);
        EXPECT_FALSE(threadPool);
        EXPECT_EQ(threadsAlive(), base);
    });
}

}  // namespace

#include "pool.hpp"

int32_t nThreads = 1;
// Its destructor is the clean-up at process exit for a pool a failed call left alive.
std::unique_ptr<workerPool> threadPool;

workerPool& ensureThreadPool() {
    if (!threadPool) threadPool = std::make_unique<workerPool>(std::size_t(int64_t(nThreads)));
    return *threadPool;
}

void destroyThreadPool() {
    std::unique_ptr<workerPool> old = std::move(threadPool);
    old.reset();
}

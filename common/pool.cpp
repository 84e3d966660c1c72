#include "pool.hpp"

#include <pthread.h>

int32_t nThreads = 1;
// Its destructor is the clean-up at process exit for a pool a failed call left alive.
std::unique_ptr<workerPool> threadPool;

namespace {

// A forked child inherits the pool object but none of its threads, so waiting on it or
// joining it would block for ever: the child lets go of it unused, and its first parallel
// pass makes a pool of its own.
void forgetPoolInChild() { static_cast<void>(threadPool.release()); }

const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetPoolInChild);

}  // namespace

workerPool& ensureThreadPool() {
    if (!threadPool) threadPool = std::make_unique<workerPool>(std::size_t(int64_t(nThreads)));
    return *threadPool;
}

void destroyThreadPool() {
    std::unique_ptr<workerPool> old = std::move(threadPool);
    old.reset();
}

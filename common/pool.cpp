#include "pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <pthread.h>

int32_t nThreads = 1;
// The running call's pool; every call ends it on its way out.
std::unique_ptr<workerPool> threadPool;

namespace {

// A forked child inherits the pool object but none of its threads, so waiting on it or
// joining it would block for ever: the child lets go of it unused, and its first parallel
// pass makes a pool of its own.
void forgetPoolInChild() { static_cast<void>(threadPool.release()); }

const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetPoolInChild);

}  // namespace

threadStartError::threadStartError(uint64_t count, const char* what, const char* reason)
    : message("cannot start " + std::to_string(count) + " " + what + ": " + reason) {}

workerPool& ensureThreadPool() {
    if (threadPool) return *threadPool;
    const std::size_t count = std::size_t(int64_t(nThreads));
    // A failed start joins the threads already started before the exception leaves the pool.
    try {
        threadPool = std::make_unique<workerPool>(count);
    } catch (const std::system_error& e) {
        const std::size_t asked = count ? count : std::max(1u, std::thread::hardware_concurrency());
        throw threadStartError(asked, "worker threads", e.what());
    } catch (const std::bad_alloc&) {
        throw threadStartError(count, "worker threads", "out of memory");
    }
    return *threadPool;
}

void destroyThreadPool() {
    std::unique_ptr<workerPool> old = std::move(threadPool);
    old.reset();
}

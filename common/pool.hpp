// The process-wide worker pool and the block-parallel loop every parallel pass uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <BS_thread_pool.hpp>
#include <unsupported/Eigen/CXX11/Tensor>

using workerPool = BS::thread_pool<BS::tp::none>;

extern int32_t nThreads;
extern std::unique_ptr<workerPool> threadPool;

// Threads that could not be started are memory the system would not give: the binding layer
// raises MemoryError with this message.
class threadStartError : public std::bad_alloc {
public:
    threadStartError(uint64_t count, const char* what, const char* reason);
    const char* what() const noexcept override { return message.c_str(); }

private:
    std::string message;
};

// Creates the pool with nThreads threads when there is none, and returns it.
workerPool& ensureThreadPool();
// Empties threadPool first, then joins the pool's threads.
void destroyThreadPool();

// Runs body(start, end) over [0, n) in one contiguous block per pool thread and waits.
// An exception thrown by a block is carried back and raised here after the wait.
template <class F>
void parallelForBlocks(uint64_t n, F&& body) {
    workerPool& pool = ensureThreadPool();
    std::exception_ptr failure;
    std::mutex failureLock;
    if (n > 0) {
        pool.detach_blocks(uint64_t(0), n, [&body, &failure, &failureLock](uint64_t start, uint64_t end) {
            try {
                body(start, end);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (!failure) failure = std::current_exception();
            }
        });
    }
    pool.wait();
    if (failure) std::rethrow_exception(failure);
}

using labelVolume = Eigen::Tensor<int, 3, Eigen::RowMajor, long long>;

// b := a, element by element, as one memcpy per block.
template <class V>
void assign_voxel(const V& a, V& b) {
    const uint64_t n = uint64_t(a.dimension(0)) * uint64_t(a.dimension(1)) * uint64_t(a.dimension(2));
    const auto* src = a.data();
    auto* dst = b.data();
    parallelForBlocks(n, [src, dst](uint64_t start, uint64_t end) {
        std::memcpy(dst + start, src + start, (end - start) * sizeof(*src));
    });
}

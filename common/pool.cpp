#include "pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

using std::chrono::milliseconds;

// The kit ends its threads one at a time, last to first, and the end of each one wakes every
// worker still waiting for a task: N threads cost N² wake-ups (tens of seconds at 2,000).
// The relay keeps the other workers out of that wait while threads end, each on a condition
// of its own, and lets worker i go only once the thread above it has ended, so that each end
// wakes one worker. It does the same while a pool starts, so that a start that fails part way
// ends the threads it started just as cheaply.
class workerRelay {
public:
    explicit workerRelay(std::size_t count) : count(count), turn(count), ended(count, 0), settled(count, 0) {}

    // The kit's initialisation of worker i: waits until every thread of the pool has started,
    // or, after a failed start, until the thread above it has ended.
    void starting(std::size_t i);
    // Every thread has started: the workers may go on to their tasks.
    void allStarted() noexcept;
    // The kit's clean-up of worker i, after it stopped. The first one to stop hands every other
    // worker a holding task, which keeps it from the kit's wait.
    void stopping(workerPool& pool, std::size_t i) noexcept;
    // Worker i's thread is ending; it called no more of the kit.
    void threadEnded(std::size_t i);

private:
    // The thread that ends just before worker i's has ended, or there is none.
    bool nextInLine(std::size_t i) const { return i + 1 >= count || ended[i + 1]; }
    void settle(std::size_t i, std::unique_lock<std::mutex>& hold);
    void holdUntilNextInLine(std::size_t i);

    // A start in which no later thread came up within this time failed there.
    static constexpr milliseconds startGap{20};
    // A worker held this long with nothing started, held or ended meanwhile goes on
    // regardless: what it waits for may never come, and the wake-ups are better than a
    // deadlock.
    static constexpr milliseconds stall{1000};

    std::mutex lock;
    const std::size_t count;
    std::vector<std::condition_variable> turn;
    std::vector<char> ended;
    std::vector<char> settled;  // holding or stopped, while the pool ends
    std::size_t topStarted = 0;  // highest started index + 1
    std::size_t nSettled = 0;
    uint64_t progress = 0;  // threads started, holding or ended
    bool open = false;
    bool holdsHanded = false;
    bool holdsFailed = false;
};

// Tells the relay when a worker's thread ends, after the kit's worker function has returned.
struct endNote {
    workerRelay* relay = nullptr;
    std::size_t index = 0;
    ~endNote() {
        if (relay) relay->threadEnded(index);
    }
};
thread_local endNote endOfWorker;

void workerRelay::starting(std::size_t i) {
    if (i >= count) return;
    endOfWorker.relay = this;
    endOfWorker.index = i;
    std::unique_lock<std::mutex> hold(lock);
    topStarted = std::max(topStarted, i + 1);
    ++progress;
    uint64_t seen = progress;
    while (!open && !nextInLine(i)) {
        const bool top = topStarted == i + 1;
        if (turn[i].wait_for(hold, top ? startGap : stall) == std::cv_status::no_timeout) continue;
        if (top && topStarted == i + 1) return;  // the next thread could not start
        if (progress == seen) return;
        seen = progress;
    }
}

void workerRelay::allStarted() noexcept {
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
    }
    for (auto& c : turn) c.notify_one();
}

void workerRelay::settle(std::size_t i, std::unique_lock<std::mutex>& hold) {
    if (settled[i]) return;
    settled[i] = 1;
    ++progress;
    if (++nSettled < count) return;
    hold.unlock();
    for (auto& c : turn) c.notify_one();
    hold.lock();
}

void workerRelay::holdUntilNextInLine(std::size_t i) {
    std::unique_lock<std::mutex> hold(lock);
    settle(i, hold);
    // No worker leaves before every one holds or has stopped: one that left early could take
    // a second holding task and leave another worker in the kit's wait.
    uint64_t seen = progress;
    while (!holdsFailed && !(nSettled == count && nextInLine(i))) {
        if (turn[i].wait_for(hold, stall) == std::cv_status::no_timeout) continue;
        if (progress == seen) return;
        seen = progress;
    }
}

void workerRelay::stopping(workerPool& pool, std::size_t i) noexcept {
    if (i >= count) return;
    bool first = false;
    {
        std::unique_lock<std::mutex> hold(lock);
        first = !holdsHanded;
        holdsHanded = true;
        settle(i, hold);
    }
    if (!first || count < 2) return;
    try {
        pool.detach_sequence(std::size_t(0), count - 1, [this](std::size_t) {
            if (const auto index = BS::this_thread::get_index()) holdUntilNextInLine(*index);
        });
    } catch (...) {
        // Without the holding tasks the pool still ends, with the wake-ups.
        {
            std::lock_guard<std::mutex> hold(lock);
            holdsFailed = true;
        }
        for (auto& c : turn) c.notify_one();
    }
}

void workerRelay::threadEnded(std::size_t i) {
    {
        std::lock_guard<std::mutex> hold(lock);
        ended[i] = 1;
        ++progress;
    }
    if (i > 0) turn[i - 1].notify_one();
}

// Declared before the pool, so that it outlives it at exit.
std::unique_ptr<workerRelay> relayOfPool;

}  // namespace

int32_t nThreads = 1;
// The running call's pool; every call ends it on its way out.
std::unique_ptr<workerPool> threadPool;

namespace {

// A forked child inherits the pool object but none of its threads, so waiting on it or
// joining it would block for ever: the child lets go of it unused, and its first parallel
// pass makes a pool of its own.
void forgetPoolInChild() {
    static_cast<void>(threadPool.release());
    static_cast<void>(relayOfPool.release());
}

const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, forgetPoolInChild);

// A pool left at exit is ended through the relay too.
struct poolEndAtExit {
    ~poolEndAtExit() { destroyThreadPool(); }
} const endPoolAtExit;

}  // namespace

threadStartError::threadStartError(uint64_t count, const char* what, const char* reason)
    : message("cannot start " + std::to_string(count) + " " + what + ": " + reason) {}

workerPool& ensureThreadPool() {
    if (threadPool) return *threadPool;
    const std::size_t count = std::size_t(int64_t(nThreads));
    // The kit's own rule for 0.
    const std::size_t threads = count ? count : std::max(1u, std::thread::hardware_concurrency());
    // A failed start joins the threads already started before the exception leaves the pool.
    try {
        relayOfPool = std::make_unique<workerRelay>(threads);
        workerRelay* r = relayOfPool.get();
        threadPool = std::make_unique<workerPool>(count, [r](std::size_t i) { r->starting(i); });
    } catch (const std::system_error& e) {
        relayOfPool.reset();
        throw threadStartError(threads, "worker threads", e.what());
    } catch (const std::bad_alloc&) {
        relayOfPool.reset();
        throw threadStartError(count, "worker threads", "out of memory");
    }
    relayOfPool->allStarted();
    return *threadPool;
}

void destroyThreadPool() {
    std::unique_ptr<workerPool> old = std::move(threadPool);
    const std::unique_ptr<workerRelay> relay = std::move(relayOfPool);
    if (old && relay) {
        workerRelay* r = relay.get();
        workerPool* p = old.get();
        old->set_cleanup_func([r, p](std::size_t i) { r->stopping(*p, i); });
    }
    old.reset();
}

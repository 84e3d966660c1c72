// The stable parallel sort of the voxel, ball and throat lists, on threads of its own.
#pragma once

#include <cstdint>
#include <system_error>

#include <boost/sort/sample_sort/sample_sort.hpp>

#include "pool.hpp"

// A thread that cannot be started raises threadStartError naming the count; the threads
// already started are joined before it leaves.
template <class Iter, class Compare>
void parallelStableSort(Iter first, Iter last, Compare comp, uint32_t threads) {
    try {
        boost::sort::sample_sort(first, last, comp, threads);
    } catch (const std::system_error& e) {
        throw threadStartError(threads, "sorting threads", e.what());
    }
}

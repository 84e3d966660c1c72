#include "hooks.hpp"

#include <cstdio>
#include <iostream>

#include "common/pool.hpp"

namespace py = pybind11;

std::vector<hooks::binder>& hooks::registry() {
    static std::vector<binder> all;
    return all;
}

namespace {
hooks::registrar common([](py::module_& m) {
    // Output written through std::cout may sit in C stdio's buffer; tests flush it before reading.
    m.def("flush", [] {
        std::cout.flush();
        std::fflush(stdout);
    });
    m.def("set_threads", [](int n) { nThreads = n; });
    m.def("pool_threads", []() -> long { return threadPool ? long(threadPool->get_thread_count()) : 0L; });
    m.def("destroy_pool", [] { destroyThreadPool(); });
});
}  // namespace

PYBIND11_MODULE(vardel_testhooks, m) {
    for (auto& bind : hooks::registry()) bind(m);
}

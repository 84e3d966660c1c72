// Each hooks_*.cpp adds its functions to the test-only module through a registrar.
#pragma once

#include <functional>
#include <vector>

#include <pybind11/pybind11.h>

namespace hooks {

using binder = std::function<void(pybind11::module_&)>;
std::vector<binder>& registry();

struct registrar {
    explicit registrar(binder b) { registry().push_back(std::move(b)); }
};

}  // namespace hooks

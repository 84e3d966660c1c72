#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "../common/settings.hpp"

// Reads the fifteen keys in order; a missing key raises KeyError, a bad value the
// binding layer's cast error. None keeps the default.
void readSettings(inputSettings& s, pybind11::dict& settings);
void readOptionalSetting(pybind11::dict& settings, const char* key, std::optional<float>& field);

// The settings of one extraction: voxel size, extents and the values of the settings dict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct inputSettings {
    float dx = 0;
    int32_t nk = 0, nj = 0, ni = 0;
    int32_t nBP6 = 2;
    std::optional<float> minRp, clipROutx, clipROutyz, midRf, MSNoise, lenNf, vmvRadRelNf;
    std::optional<int32_t> nRSmoothing;
    std::optional<float> RCorsnf, RCorsn;
    bool write_Statoil = false;
    bool write_elements = false;
    bool write_all = false;
    std::string output_path;
};

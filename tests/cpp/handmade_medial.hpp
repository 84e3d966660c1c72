// A medial-surface state built by hand: a small image, its voxel records with chosen radii,
// and balls placed on chosen voxels, without running the stage's earlier steps.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/poreImage.hpp"
#include "common/settings.hpp"
#include "medial/medialSurface.hpp"

namespace handmade {

using ijk = std::array<int, 3>;

inline std::vector<unsigned char> poreBytes(ijk ext, const std::vector<ijk>& solids) {
    std::vector<unsigned char> bytes(size_t(ext[0]) * ext[1] * ext[2], 1);
    for (const ijk& s : solids) bytes[(size_t(s[0]) * ext[1] + s[1]) * ext[2] + s[2]] = 0;
    return bytes;
}

struct stage {
    std::vector<unsigned char> bytes;
    poreMask mask;
    poreImage image;
    inputSettings settings;
    std::unique_ptr<medialSurface> ms;

    // Every voxel is pore except the solids (at least one); every pore voxel gets radius R.
    stage(ijk ext, const std::vector<ijk>& solids, float R = 1.0f)
        : bytes(poreBytes(ext, solids)), mask(packPoreMask(bytes.data(), bytes.size())),
          image(mask, ext[0], ext[1], ext[2]) {
        settings.ni = ext[0];
        settings.nj = ext[1];
        settings.nk = ext[2];
        ms = std::make_unique<medialSurface>(settings, image);
        for (int i = 0; i < ext[0]; ++i)
            for (int j = 0; j < ext[1]; ++j)
                for (int k = 0; k < ext[2]; ++k)
                    if (image.isPore(i, j, k)) ms->vxls.voxels.push_back({i, j, k, R, nullptr});
        ms->medialSurfaceSettings = {0.05f, 0.98f, 0.7f, 1.75f, 0.6f, 1.1f, 3, 0.15f, 0.75f};
        ms->minRPore = 0.75f;
        ms->balls.reserve(64);  // pointers into it must stay valid
    }
    // The image and the stage point into this object.
    stage(const stage&) = delete;
    stage& operator=(const stage&) = delete;

    voxel& at(int i, int j, int k) { return *ms->vxls.voxelAt(i, j, k); }
    voxel& at(ijk p) { return at(p[0], p[1], p[2]); }

    // A ball on voxel p with radius R, its own parent, and the voxel pointing at it.
    medialBall& addBall(ijk p, float R) {
        voxel& v = at(p);
        medialBall& b = ms->balls.emplace_back(&v);
        b.R = R;
        v.ball = &b;
        ms->nBalls = ms->balls.size();
        return b;
    }
};

}  // namespace handmade

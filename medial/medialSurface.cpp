#include "medialSurface.hpp"

#include <iostream>
#include <stdexcept>

medialSurface::medialSurface(const inputSettings& s, const poreImage& img)
    : settings(&s), ni(s.ni), nj(s.nj), nk(s.nk), image(&img),
      nVxls(img.rank(img.size())),
      vxls(*img.mask, img.ni, img.nj, img.nk) {
    if (nVxls == 0) {
        std::cout << " no voxels no balls,\n" << std::endl;
        throw std::invalid_argument("no voxels no balls");
    }
    // Radii would be infinite: nothing bounds the pore space.
    if (nVxls == img.size())
        throw std::invalid_argument("the image holds no solid voxel: every voxel is pore");
    vxls.rankIndex.build(*img.mask);
    setSettings(-5.0f);
}

void medialSurface::setSettings(float) {}
void medialSurface::createVoxels() {}

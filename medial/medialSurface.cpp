/*
 * Sets up the medial-surface stage. The constructor counts the pore voxels, refuses images that
 * are all solid or all pore, builds the rank index and applies the defaults without printing.
 * setSettings derives the minimum pore radius and the tuning values from an average radius, and
 * any input setting that is present overrides its default. createVoxels fills the pore-voxel list
 * that the radius passes read.
 */
#include "medialSurface.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

// nVxls is the rank at the end of the image, which is the number of pore bits. vxls views the same
// mask as img.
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
    // This must come before any voxelAt lookup, which finds a voxel through the rank of its bit.
    vxls.rankIndex.build(*img.mask);
    // With avgR = -5 and no minRp, minRPore = 0.5 - 1.25 = -0.75. It is negative, so nothing is
    // printed, and RMedSurfNoise and RCors use its magnitude: 1.75 and 0.75.
    setSettings(-5.0f);
}

void medialSurface::setSettings(float avgR) {
    const inputSettings& s = *settings;
    // Derived in double from the widened average; only the sum is rounded (a NaN gives 1.25).
    const double quarter = 0.25 * double(avgR);
    // Capped at 1.25: avgR = 2 gives minRPore 1.0, and avgR = 8 gives 0.5 + 1.25 = 1.75.
    const double m = quarter < 1.25 ? quarter : 1.25;
    minRPore = float(0.5 + m);
    if (s.minRp)
        minRPore = *s.minRp;
    else if (avgR > 0)
        std::cout << "keyword \"minRp\" not found, default value " << double(std::fabs(minRPore))
                  << " will be used\n" << std::endl;

    medialSettings& ms = medialSurfaceSettings;
    ms.clipROutx = 0.05f;
    // An nBP6 of 6 gives the same light blending as along x. Any other value pulls radii almost to
    // the face distance.
    ms.clipROutyz = s.nBP6 == 6 ? 0.05f : 0.98f;
    ms.midRFrac = 0.7f;
    ms.RMedSurfNoise = 1.0f + std::fabs(minRPore);
    ms.lenNf = 0.6f;
    ms.vmvRadRelNf = 1.1f;
    ms.nRSmoothing = 3;
    ms.RCorsf = 0.15f;
    ms.RCors = std::fabs(minRPore);

    if (s.clipROutx) ms.clipROutx = *s.clipROutx;
    if (s.clipROutyz) ms.clipROutyz = *s.clipROutyz;
    if (s.midRf) ms.midRFrac = *s.midRf;
    if (s.MSNoise) ms.RMedSurfNoise = *s.MSNoise;
    if (s.lenNf) ms.lenNf = *s.lenNf;
    if (s.vmvRadRelNf) ms.vmvRadRelNf = *s.vmvRadRelNf;
    if (s.nRSmoothing) ms.nRSmoothing = *s.nRSmoothing;
    if (s.RCorsnf) ms.RCorsf = *s.RCorsnf;
    if (s.RCorsn) ms.RCors = *s.RCorsn;

    // A negative minimum radius (the construction call, or a negative minRp) stays silent.
    if (minRPore < 0) return;

    std::cout << "  minRPore     : " << double(std::fabs(minRPore)) << ";\n";
    std::cout << "  medialSurfaceSettings: " << double(ms.clipROutx) << "  " << double(ms.clipROutyz) << "  "
              << double(ms.midRFrac) << "  " << double(ms.RMedSurfNoise) << "  " << double(ms.lenNf) << "  "
              << double(ms.vmvRadRelNf) << "  " << ms.nRSmoothing << "  " << double(ms.RCorsf) << "  "
              << double(ms.RCors) << std::endl;
    std::cout << "  medialSurfaceSettings:\n"
              << "   clipROutx     : " << double(ms.clipROutx) << "\n"
              << "   clipROutyz    : " << double(ms.clipROutyz) << "\n"
              << "   midRFrac      : " << double(ms.midRFrac) << "\n"
              << "   RMedSurfNoise : " << double(ms.RMedSurfNoise) << "\n"
              << "   lenNf         : " << double(ms.lenNf) << "\n"
              << "   vmvRadRelNf   : " << double(ms.vmvRadRelNf) << "\n"
              << "   nRSmoothing   : " << ms.nRSmoothing << "\n"
              << "   RCorsf  : " << double(ms.RCorsf) << "\n"
              << "   RCors   : " << double(ms.RCors) << "\n"
              << std::endl;
}

void medialSurface::createVoxels() {
    std::cout << " Creating " << nVxls << " voxels with index: " << 1 << std::flush;
    std::vector<voxel>& list = vxls.voxels;
    list.reserve(nVxls);  // the count is known: no growth slack, no copies while filling
    // With k innermost, the entries follow the linear index (i*nj + j)*nk + k, so entry n is the
    // voxel whose bit has rank n, as voxelAt and the radius passes require.
    for (int32_t i = 0; i < ni; ++i)
        for (int32_t j = 0; j < nj; ++j)
            for (int32_t k = 0; k < nk; ++k)
                if (image->isPore(int64_t(i), int64_t(j), int64_t(k))) list.push_back(voxel{i, j, k, 0.0f, nullptr});
}

/*
 * Builds the network on its medial surface with all eight boundary voxels unset.
 */
#include "blockNetwork.hpp"

blockNetwork::blockNetwork(const inputSettings& s, const poreImage& img)
    : medialSurface(s, img), netSettings(&s), nBP6(s.nBP6) {
    for (voxel& v : boundaryVxls) v = voxel{-1, -1, -1, 0.0f, nullptr};
}

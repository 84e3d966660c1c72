// Pore construction from Python on a hand-made medial surface: the caller gives the image,
// the voxel radii and the balls (voxel and parent, largest radius first).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>

#include "hooks.hpp"
#include "network/blockNetwork.hpp"

namespace py = pybind11;

namespace {

using clockType = std::chrono::steady_clock;

// Wall time on the steady clock from t0 until now, in seconds.
double secondsSince(clockType::time_point t0) {
    return std::chrono::duration<double>(clockType::now() - t0).count();
}

// Pores, painting, then the growing schedule (grower set-up included) under the clock, and
// the copies it is measured against.
py::dict growAndTime(blockNetwork& net, int memcpyRepeats) {
    // Pores are created and painted before the grower is built from the network's labels.
    net.createPores();
    net.paintPores();
    std::cout << "\n growing pores, ..  " << std::flush;
    double scheduleSeconds;
    {
        const auto t0 = clockType::now();
        PoreGrower grower(net.VElems, net.vxls, net.balls, net.iFirstPore);
        grower.growPoresSchedule();
        scheduleSeconds = secondsSince(t0);
    }

    // The floor the schedule is measured against: one copy of the whole volume.
    double memcpySeconds = 0, assignSeconds = 0;
    // With zero or negative repeats, both comparison timings stay at zero.
    if (memcpyRepeats > 0) {
        labelVolume copy(net.VElems.dimensions());
        const std::size_t bytes = std::size_t(net.VElems.size()) * sizeof(int);
        std::memcpy(copy.data(), net.VElems.data(), bytes);  // fault the pages in first
        std::vector<double> plain, pooled;
        // Each repeat times one plain memcpy and one assign_voxel of the same volume, one after
        // the other.
        for (int r = 0; r < memcpyRepeats; ++r) {
            auto t0 = clockType::now();
            std::memcpy(copy.data(), net.VElems.data(), bytes);
            plain.push_back(secondsSince(t0));
            t0 = clockType::now();
            assign_voxel(net.VElems, copy);
            pooled.push_back(secondsSince(t0));
        }
        std::sort(plain.begin(), plain.end());
        std::sort(pooled.begin(), pooled.end());
        // Takes the median after sorting. With an even count this is the upper middle: four
        // repeats give index 2, the third smallest.
        memcpySeconds = plain[plain.size() / 2];
        assignSeconds = pooled[pooled.size() / 2];
    }

    const auto d0 = net.VElems.dimension(0), d1 = net.VElems.dimension(1), d2 = net.VElems.dimension(2);
    const auto e = py::ssize_t(sizeof(int32_t));
    // The strides are C order in bytes; for dimensions (4, 5, 6) they are (120, 24, 4). With no
    // base object given, pybind11 copies the labels, so the result does not depend on net staying
    // alive.
    py::array_t<int32_t> velems({py::ssize_t(d0), py::ssize_t(d1), py::ssize_t(d2)},
                                {py::ssize_t(d1 * d2) * e, py::ssize_t(d2) * e, e}, net.VElems.data());
    py::dict out;
    out["VElems"] = velems;
    out["iFirstPore"] = net.iFirstPore;
    out["iLastPore"] = net.iLastPore;
    out["schedule_s"] = scheduleSeconds;
    out["memcpy_s"] = memcpySeconds;
    out["assign_voxel_s"] = assignSeconds;
    return out;
}

py::dict growFromBalls(py::array_t<unsigned char, py::array::c_style | py::array::forcecast> img,
                       py::array_t<float, py::array::c_style | py::array::forcecast> radius,
                       py::array_t<int64_t, py::array::c_style | py::array::forcecast> ballVoxel,
                       py::array_t<int64_t, py::array::c_style | py::array::forcecast> ballParent, int nBP6,
                       int memcpyRepeats) {
    if (img.ndim() != 3 || radius.ndim() != 3 || radius.size() != img.size())
        throw std::invalid_argument("img and radius must be 3-d arrays of one shape");
    if (ballVoxel.size() != ballParent.size()) throw std::invalid_argument("one parent per ball");
    const int ni = int(img.shape(0)), nj = int(img.shape(1)), nk = int(img.shape(2));
    const uint64_t n = uint64_t(img.size());
    const poreMask mask = packPoreMask(img.data(), n);
    const poreImage pores(mask, ni, nj, nk);
    inputSettings s;
    s.ni = ni;
    s.nj = nj;
    s.nk = nk;
    s.nBP6 = nBP6;
    blockNetwork net(s, pores);

    const float* R = radius.data();
    // Voxels are appended in i, j, k order, keeping only pore voxels, which is the order voxelAt
    // searches later.
    net.vxls.voxels.reserve(net.nVxls);
    for (int i = 0; i < ni; ++i)
        for (int j = 0; j < nj; ++j)
            for (int k = 0; k < nk; ++k) {
                // Row-major flat index. With nj=4 and nk=5, voxel (1, 2, 3) gives (1*4+2)*5+3 =
                // 33.
                const uint64_t x = (uint64_t(i) * nj + j) * nk + k;
                if (mask[x]) net.vxls.voxels.push_back(voxel{i, j, k, R[x], nullptr});
            }

    const auto nb = std::size_t(ballVoxel.size());
    const int64_t* bv = ballVoxel.data();
    const int64_t* bp = ballParent.data();
    // Each ball's address is stored in its voxel, so the reserve keeps emplace_back from
    // reallocating and leaving those pointers dangling.
    net.balls.reserve(nb);
    for (std::size_t b = 0; b < nb; ++b) {
        // A ball's voxel must be a valid flat index into the image and must be a pore.
        if (bv[b] < 0 || uint64_t(bv[b]) >= n || !mask[uint64_t(bv[b])])
            throw std::invalid_argument("a ball must sit on a pore voxel");
        if (bp[b] < 0 || std::size_t(bp[b]) >= nb) throw std::invalid_argument("ball parent out of range");
        const int64_t x = bv[b];
        // Splits the flat index back into i, j, k. With nj=4 and nk=5, x=33 gives i=33/20=1,
        // j=(33/5)%4=2 and k=33%5=3.
        voxel* v = net.vxls.voxelAt(x / (int64_t(nj) * nk), (x / nk) % nj, x % nk);
        medialBall& ball = net.balls.emplace_back(v);
        v->ball = &ball;
    }
    // Parents are linked in a second pass because a ball's parent may have a later index than the
    // ball itself.
    for (std::size_t b = 0; b < nb; ++b) net.balls[b].parent = &net.balls[std::size_t(bp[b])];
    // The ball count is recorded as the number of balls the caller supplied.
    net.nBalls = nb;

    return growAndTime(net, memcpyRepeats);
}

// The real medial-surface stage first, then the same as above.
py::dict growAfterMedial(py::array_t<unsigned char, py::array::c_style | py::array::forcecast> img, int nBP6,
                         int memcpyRepeats) {
    if (img.ndim() != 3) throw std::invalid_argument("img must be a 3-d array");
    const int ni = int(img.shape(0)), nj = int(img.shape(1)), nk = int(img.shape(2));
    const poreMask mask = packPoreMask(img.data(), uint64_t(img.size()));
    const poreImage pores(mask, ni, nj, nk);
    inputSettings s;
    s.ni = ni;
    s.nj = nj;
    s.nk = nk;
    s.nBP6 = nBP6;
    blockNetwork net(s, pores);
    const auto t0 = clockType::now();
    // The medial stage is timed on its own and reported as medial_s beside the growing timings.
    net.createBallsAndHierarchy();
    const double medialSeconds = secondsSince(t0);
    py::dict out = growAndTime(net, memcpyRepeats);
    out["medial_s"] = medialSeconds;
    return out;
}

// Both functions default nBP6 to 2 and skip the copy timings unless memcpy_repeats is set.
hooks::registrar network([](py::module_& m) {
    m.def("grow_from_balls", &growFromBalls, py::arg("img"), py::arg("radius"), py::arg("ball_voxel"),
          py::arg("ball_parent"), py::arg("nBP6") = 2, py::arg("memcpy_repeats") = 0);
    m.def("grow_after_medial", &growAfterMedial, py::arg("img"), py::arg("nBP6") = 2, py::arg("memcpy_repeats") = 0);
});

}  // namespace

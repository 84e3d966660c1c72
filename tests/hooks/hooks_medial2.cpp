// Runs the medial-surface stage on an image and hands its balls, links and text to pytest.
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <pybind11/numpy.h>

#include "common/pool.hpp"
#include "common/poreImage.hpp"
#include "hooks.hpp"
#include "medial/medialSurface.hpp"
#include "module/settingsReader.hpp"

namespace py = pybind11;

namespace {

// Restores std::cout even when the stage throws.
struct coutCapture {
    std::ostringstream text;
    std::streambuf* old;
    // The string stream is declared before old, so it already exists when its buffer is swapped
    // into std::cout here.
    coutCapture() : old(std::cout.rdbuf(text.rdbuf())) {}
    ~coutCapture() { std::cout.rdbuf(old); }
};

py::dict runStage(const py::array_t<uint8_t, py::array::c_style | py::array::forcecast>& img, const py::dict& d,
                  int threads) {
    if (img.ndim() != 3) throw std::invalid_argument("img must be 3-D");
    // The three axes are taken as i, j, k and narrowed to int.
    const int ni = int(img.shape(0)), nj = int(img.shape(1)), nk = int(img.shape(2));
    const poreMask mask = packPoreMask(img.data(), uint64_t(img.size()));
    const poreImage pores(mask, ni, nj, nk);
    inputSettings s;
    py::dict settings = d;
    readSettings(s, settings);
    // The spacing is pinned to one and the extents come from the image, overriding whatever
    // readSettings took from the dictionary.
    s.dx = 1.0f;
    s.ni = ni;
    s.nj = nj;
    s.nk = nk;

    // A fresh pool with this call's thread count.
    destroyThreadPool();
    nThreads = threads;

    std::string text;
    py::dict out;
    {
        // The capture lives only in this block, so std::cout is restored before the pool is
        // destroyed and the text is returned, including when the stage throws.
        coutCapture capture;
        medialSurface ms(s, pores);
        ms.createBallsAndHierarchy();
        // Flushing pushes anything still buffered in std::cout into the string stream before it is
        // read.
        std::cout.flush();
        text = capture.text.str();

        const auto nb = py::ssize_t(ms.balls.size());
        const auto nv = py::ssize_t(ms.vxls.voxels.size());
        py::array_t<float> R(nb), centre({nb, py::ssize_t(3)});
        py::array_t<int64_t> parent(nb), ballVoxel(nb), voxelBall(nv);
        py::array_t<int32_t> voxelIjk({nv, py::ssize_t(3)});
        // Maps each ball's address to its position, so that ball and voxel pointers can be handed
        // back as indices.
        std::unordered_map<const medialBall*, int64_t> indexOf;
        for (py::ssize_t n = 0; n < nb; ++n) indexOf[&ms.balls[n]] = n;
        const voxel* first = ms.vxls.voxels.data();
        auto r = R.mutable_unchecked<1>();
        auto c = centre.mutable_unchecked<2>();
        auto p = parent.mutable_unchecked<1>();
        auto bv = ballVoxel.mutable_unchecked<1>();
        for (py::ssize_t n = 0; n < nb; ++n) {
            const medialBall& b = ms.balls[n];
            r(n) = b.R;
            c(n, 0) = b.ci;
            c(n, 1) = b.cj;
            c(n, 2) = b.ck;
            const auto it = indexOf.find(b.parent);
            // A parent that is not one of the listed balls, a null one included, becomes -2.
            p(n) = it == indexOf.end() ? -2 : it->second;
            // The voxel index is the pointer's offset from the first voxel, or -1 when the ball
            // has no voxel.
            bv(n) = b.vxl ? int64_t(b.vxl - first) : -1;
        }
        auto vb = voxelBall.mutable_unchecked<1>();
        auto vi = voxelIjk.mutable_unchecked<2>();
        for (py::ssize_t n = 0; n < nv; ++n) {
            const voxel& v = ms.vxls.voxels[n];
            const auto it = indexOf.find(v.ball);
            // A voxel with no ball gets -1; a ball pointer that is not in the list gets -2.
            vb(n) = v.ball == nullptr ? -1 : it == indexOf.end() ? -2 : it->second;
            vi(n, 0) = v.i;
            vi(n, 1) = v.j;
            vi(n, 2) = v.k;
        }
        out["R"] = R;
        out["centre"] = centre;
        out["parent"] = parent;
        out["ball_voxel"] = ballVoxel;
        out["voxel_ball"] = voxelBall;
        out["voxels"] = voxelIjk;
        out["nBalls"] = ms.nBalls;
        out["minRPore"] = ms.minRPore;
    }
    // The pool is dropped again so that the thread count chosen here does not carry over to later
    // calls.
    destroyThreadPool();
    // The text is returned as bytes, so Python does not decode it.
    out["text"] = py::bytes(text);
    return out;
}

hooks::registrar r([](py::module_& m) {
    m.def("medial_stage", &runStage, py::arg("img"), py::arg("settings"), py::arg("threads"),
          "Runs the medial-surface stage; returns the balls (largest first), their parent and voxel indices, "
          "each voxel's ball index (-1 none) and the captured standard output.");
});

}  // namespace

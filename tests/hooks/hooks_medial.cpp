// Distance transform reachable from pytest, on a C-ordered uint8 volume of shape (nz, ny, nx).
#include <cstdint>
#include <memory>

#include <pybind11/numpy.h>

#include "common/poreImage.hpp"
#include "hooks.hpp"
#include "medial/edt.hpp"

namespace py = pybind11;

namespace {

using byteVolume = py::array_t<unsigned char, py::array::c_style | py::array::forcecast>;

// The packed bits and their shape, so that timing a transform leaves the packing out.
struct bitVolume {
    // The pore mask packed once from the byte volume, so repeated transforms on one BitVolume skip
    // the packing step.
    poreMask bits;
    long long nz, ny, nx;
};

// Arrays that are not 3-D are rejected, and the shape is stored as (nz, ny, nx) straight from axes
// 0, 1 and 2.
bitVolume pack(const byteVolume& img) {
    if (img.ndim() != 3) throw std::invalid_argument("expected a 3-D array");
    return bitVolume{packPoreMask(img.data(), uint64_t(img.size())), img.shape(0), img.shape(1), img.shape(2)};
}

py::array_t<float> transform(const bitVolume& v, float hx, float hy, float hz, bool backgroundBorder) {
    // Sizes and spacings are passed in x, y, z order, the reverse of the array's axis order.
    std::unique_ptr<float[]> d = edt::_binary_edt3dsq(v.bits, v.nx, v.ny, v.nz, hx, hy, hz, backgroundBorder);
    float* data = d.release();
    // The capsule takes ownership of the released buffer and frees it with delete[] once numpy
    // drops the array.
    py::capsule owner(data, [](void* p) { delete[] static_cast<float*>(p); });
    return py::array_t<float>({v.nz, v.ny, v.nx}, data, owner);
}

hooks::registrar r([](py::module_& m) {
    // Constructing a BitVolume from Python runs pack on the given array.
    py::class_<bitVolume>(m, "BitVolume").def(py::init(&pack));
    m.def("binary_edt3dsq", &transform, py::arg("volume"), py::arg("hx") = 1.0f, py::arg("hy") = 1.0f,
          py::arg("hz") = 1.0f, py::arg("background_border") = false);
    // A second overload with the same name takes a plain array and packs it on every call;
    // pybind11 tries the BitVolume overload first.
    m.def(
        "binary_edt3dsq",
        [](const byteVolume& img, float hx, float hy, float hz, bool backgroundBorder) {
            return transform(pack(img), hx, hy, hz, backgroundBorder);
        },
        py::arg("img"), py::arg("hx") = 1.0f, py::arg("hy") = 1.0f, py::arg("hz") = 1.0f,
        py::arg("background_border") = false);
});

}  // namespace

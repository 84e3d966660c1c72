// The module vardel_cpp and its one function, kestrove.
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "../common/pool.hpp"
#include "../common/poreImage.hpp"
#include "../network/blockNetwork.hpp"
#include "../output/textFile.hpp"
#include "../tables/statoil.hpp"
#include "settingsReader.hpp"

namespace py = pybind11;
using imageArray = py::array_t<unsigned char, py::array::forcecast>;

namespace {

// The body reads ni*nj*nk bytes in C order from the buffer's start: refuse anything else.
imageArray checkedImage(const imageArray& img, int ni, int nj, int nk) {
    if (ni < 0 || nj < 0 || nk < 0)
        throw std::invalid_argument("image extents must not be negative, got (" + std::to_string(ni) +
                                    ", " + std::to_string(nj) + ", " + std::to_string(nk) + ")");
    // The label volume has one border layer on each side, and its extents are int32.
    const std::pair<const char*, int> extents[3] = {{"ni", ni}, {"nj", nj}, {"nk", nk}};
    for (const auto& [name, e] : extents)
        if (e > INT32_MAX - 2)
            throw std::invalid_argument(std::string("image extent ") + name + " = " + std::to_string(e) +
                                        " is too large: " + name + " + 2 must fit a 32-bit signed integer");
    const int64_t n = int64_t(ni) * nj * nk;
    if (n >= (int64_t(1) << 31))
        throw std::invalid_argument("the image must hold fewer than 2**31 voxels, got " + std::to_string(n));
    if (img.ndim() == 3 && (img.shape(0) != ni || img.shape(1) != nj || img.shape(2) != nk))
        throw std::invalid_argument("img has shape (" + std::to_string(img.shape(0)) + ", " +
                                    std::to_string(img.shape(1)) + ", " + std::to_string(img.shape(2)) +
                                    ") but the extents are (" + std::to_string(ni) + ", " +
                                    std::to_string(nj) + ", " + std::to_string(nk) + ")");
    if (img.size() != n)
        throw std::invalid_argument("img holds " + std::to_string(img.size()) + " elements but ni*nj*nk is " +
                                    std::to_string(n));
    if (img.flags() & py::array::c_style) return img;
    auto copy = py::array_t<unsigned char, py::array::c_style | py::array::forcecast>::ensure(img);
    if (!copy) throw std::bad_alloc();  // a copy of an array it already holds as bytes
    return copy;
}

py::object checked(PyObject* object) {
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

void setItem(const py::object& dict, const char* key, const py::object& value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

// Built with calls that report a failed allocation as MemoryError, never as a null object.
py::dict makeResult(const blockNetwork& net, const statoilTexts& texts) {
    const py::object pn = checked(PyDict_New());
    setItem(pn, "link1", py::str(texts.link1));
    setItem(pn, "link2", py::str(texts.link2));
    setItem(pn, "node1", py::str(texts.node1));
    setItem(pn, "node2", py::str(texts.node2));
    const auto d0 = net.VElems.dimension(0), d1 = net.VElems.dimension(1), d2 = net.VElems.dimension(2);
    py::array_t<int32_t> velems({py::ssize_t(d0), py::ssize_t(d1), py::ssize_t(d2)});
    std::memcpy(velems.mutable_data(), net.VElems.data(), size_t(d0) * size_t(d1) * size_t(d2) * sizeof(int32_t));
    const py::object result = checked(PyDict_New());
    setItem(result, "VElems", velems);
    setItem(result, "pn", pn);
    return py::reinterpret_borrow<py::dict>(result);
}

// Every way out of a call ends the pool it started, so that the next call runs with its own
// nThreads and no threads outlive a failure.
struct poolOfThisCall {
    poolOfThisCall() = default;
    poolOfThisCall(const poolOfThisCall&) = delete;
    poolOfThisCall& operator=(const poolOfThisCall&) = delete;
    ~poolOfThisCall() { destroyThreadPool(); }
};

}  // namespace

py::dict kestrove(const int& ni, const int& nj, const int& nk, const float& dx, const imageArray& img,
                  py::dict& settings, const int& nThreadsArg) {
    if (nThreadsArg < 0)
        throw std::invalid_argument("nThreads must not be negative, got " + std::to_string(nThreadsArg));
    const poolOfThisCall pool;
    nThreads = nThreadsArg;

    const imageArray image = checkedImage(img, ni, nj, nk);
    const py::buffer_info buffer = image.request();
    const uint64_t n = uint64_t(int64_t(ni) * nj * nk);
    const poreMask mask = packPoreMask(static_cast<const unsigned char*>(buffer.ptr), n);
    const poreImage pores(mask, ni, nj, nk);

    inputSettings s;
    readSettings(s, settings);
    // The C library would end the name at the NUL and write elsewhere; Python's open refuses it too.
    if (s.output_path.find('\0') != std::string::npos)
        throw std::invalid_argument("output_path must not contain a NUL character (embedded null byte)");
    s.dx = dx;
    s.nk = nk;
    s.nj = nj;
    s.ni = ni;

    py::dict result;
    {
        blockNetwork net(s, pores);
        net.createBallsAndHierarchy();
        net.createPoreElements();
        net.createNewThroats();
        const statoilTexts texts = writeNetworkStatoil(net);
        if (s.write_Statoil) {
            writeTextFile(s.output_path + "_link1.dat", texts.link1);
            writeTextFile(s.output_path + "_link2.dat", texts.link2);
            writeTextFile(s.output_path + "_node1.dat", texts.node1);
            writeTextFile(s.output_path + "_node2.dat", texts.node2);
        }
        result = makeResult(net, texts);
    }
    return result;
}

PYBIND11_MODULE(vardel_cpp, m, py::multiple_interpreters::not_supported()) {
    m.def("kestrove", &kestrove);
}

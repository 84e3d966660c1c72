#include "settingsReader.hpp"

namespace py = pybind11;

namespace {

// Item access honours a dict subclass's own lookup and raises KeyError for a missing key.
template <class T>
void readSetting(py::dict& settings, const char* key, T& field) {
    if (settings[key].is_none()) return;
    field = settings[key].cast<T>();
}

template <class T>
void readSetting(py::dict& settings, const char* key, std::optional<T>& field) {
    if (settings[key].is_none()) return;
    field = settings[key].cast<T>();
}

// Any path-like object is taken as os.fspath takes it, as open() does. A str is stored as its
// UTF-8 encoding; one that has none (a lone surrogate, as os.fsdecode makes of a name that is not
// UTF-8) is taken as the operating system would, through os.fsencode.
void readOutputPath(py::dict& settings, std::string& field) {
    if (settings["output_path"].is_none()) return;
    py::object value = settings["output_path"];
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
        py::hasattr(py::type::of(value), "__fspath__")) {
        value = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
        if (!value) throw py::error_already_set();
    }
    if (!PyUnicode_Check(value.ptr())) {
        field = value.cast<std::string>();
        return;
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size)) {
        field.assign(utf8, size_t(size));
        return;
    }
    PyErr_Clear();
    const py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(value.ptr()));
    if (!encoded) {
        // Chained to the codec's own error, which names the character.
        py::raise_from(PyExc_ValueError, "output_path cannot be encoded as a file name");
        throw py::error_already_set();
    }
    field.assign(PyBytes_AS_STRING(encoded.ptr()), size_t(PyBytes_GET_SIZE(encoded.ptr())));
}

}  // namespace

void readOptionalSetting(py::dict& settings, const char* key, std::optional<float>& field) {
    readSetting(settings, key, field);
}

void readSettings(inputSettings& s, py::dict& settings) {
    readSetting(settings, "nBP6", s.nBP6);
    readOptionalSetting(settings, "minRp", s.minRp);
    readOptionalSetting(settings, "clipROutx", s.clipROutx);
    readOptionalSetting(settings, "clipROutyz", s.clipROutyz);
    readOptionalSetting(settings, "midRf", s.midRf);
    readOptionalSetting(settings, "MSNoise", s.MSNoise);
    readOptionalSetting(settings, "lenNf", s.lenNf);
    readOptionalSetting(settings, "vmvRadRelNf", s.vmvRadRelNf);
    readSetting(settings, "nRSmoothing", s.nRSmoothing);
    readOptionalSetting(settings, "RCorsnf", s.RCorsnf);
    readOptionalSetting(settings, "RCorsn", s.RCorsn);
    readSetting(settings, "write_Statoil", s.write_Statoil);
    readSetting(settings, "write_elements", s.write_elements);
    readSetting(settings, "write_all", s.write_all);
    readOutputPath(settings, s.output_path);
}

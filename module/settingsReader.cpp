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
    readSetting(settings, "output_path", s.output_path);
}

#include "fileDestination.hpp"

#include <cerrno>
#include <climits>
#include <string>
#include <tuple>

#include <fcntl.h>

namespace fileWriter {

std::pair<std::string, std::string> splitName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Finds where the name finally leads. The kernel decides, with its own rules and limits, whether
// the name may be followed and which file it reaches; the links at its end are walked only to
// find that file's folder, and must reach the same file. Returns 0 or an errno value.
int locate(const std::string& path, destination& d) {
    d.file.reset(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (d.file.get() < 0 && errno != ENOENT) return errno;
    d.exists = d.file.get() >= 0;
    if (d.exists && fstat(d.file.get(), &d.st) != 0) return errno;
    auto [folder, base] = splitName(path);
    d.folder.reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (d.folder.get() < 0) return errno;
    for (int links = 0;; ++links) {
        if (base.empty() || base == "." || base == "..") return EISDIR;
        struct stat st;
        if (fstatat(d.folder.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Absent where the kernel found nothing: a new file, maybe through a dangling link.
            if (errno != ENOENT) return errno;
            if (d.exists) return ESTALE;
            d.name = base;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            // Anything else is a change since the kernel looked.
            if (!d.exists || st.st_dev != d.st.st_dev || st.st_ino != d.st.st_ino) return ESTALE;
            d.name = base;
            return 0;
        }
        if (links == 40) return ELOOP;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlinkat(d.folder.get(), base.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        if (size_t(n) == link.size()) return ENAMETOOLONG;
        link.resize(size_t(n));
        std::tie(folder, base) = splitName(link);
        const int next = openat(d.folder.get(), folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return errno;
        d.folder.reset(next);
    }
}

}  // namespace fileWriter

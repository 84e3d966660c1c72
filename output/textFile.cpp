#include "textFile.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileAttributes.hpp"
#include "fileDestination.hpp"

namespace {

using namespace fileWriter;

// Created owner-only, so that nobody else can read the text while it is written. The name is
// drawn at random, so that nobody can make it beforehand.
int createTemporary(const destination& d, std::string& name) {
    // Kept short of the longest file name whatever the destination's length.
    const std::string prefix = "." + d.name.substr(0, 200) + ".tmp-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t draw;
        ssize_t got;
        while ((got = getrandom(&draw, sizeof draw, 0)) < 0 && errno == EINTR) {
        }
        if (got != sizeof draw) return -1;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(draw));
        name = prefix + hex;
        const int fd = openat(d.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

enum class outcome { written, refused, incomplete, notReplaced };

struct report {
    outcome result = outcome::refused;
    bool existed = false;       // the name led to a file when the write began
    bool ownerOnly = false;     // a new file's mode without the folder's default ACL
    std::string leftover;       // a temporary file that could not be removed
    std::vector<std::string> lost;
};

void placeText(const std::string& path, const std::string& text, report& r) {
    destination d;
    if (const int error = locate(path, d)) {
        r.result = outcome::refused;
        if (!outOfResources(error)) return;
        // Too few descriptors to look closer: a name a plain open could write goes.
        struct stat st;
        r.existed = stat(path.c_str(), &st) == 0;
        if (r.existed ? S_ISREG(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0
                      : errno == ENOENT)
            r.result = outcome::incomplete;
        return;
    }
    r.existed = d.exists;

    std::string temporary;
    const int fd = createTemporary(d, temporary);
    if (fd < 0) {
        r.result = outOfResources(errno) ? outcome::incomplete : outcome::refused;
        return;
    }
    bool written = writeAll(fd, text) &&
                   (d.exists ? keepAttributes(fd, d, r.lost) : fchmod(fd, newFileMode(d, r.ownerOnly)) == 0) &&
                   fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (written && renameat(d.folder.get(), temporary.c_str(), d.folder.get(), d.name.c_str()) == 0) {
        r.result = outcome::written;
        return;
    }
    // A folder without room for the new name is a full disk as well.
    r.result = written && !outOfResources(errno) ? outcome::notReplaced : outcome::incomplete;
    if (unlinkat(d.folder.get(), temporary.c_str(), 0) != 0 && errno != ENOENT)
        r.leftover = (d.folderPath == "/" ? "/" : d.folderPath + "/") + temporary;
}

}  // namespace

void writeTextFile(const std::string& path, const std::string& text) {
    report r;
    placeText(path, text, r);
    if (r.result == outcome::written) {
        if (!r.lost.empty()) {
            std::cerr << "Warning: Cannot keep ";
            for (size_t i = 0; i < r.lost.size(); ++i)
                std::cerr << (i == 0 ? "" : i + 1 < r.lost.size() ? ", " : " and ") << r.lost[i];
            std::cerr << " of the old file: " << path << std::endl;
        }
        if (r.ownerOnly)
            std::cerr << "Warning: Cannot read the folder's default ACL, the new file admits its owner only: " << path
                      << std::endl;
        return;
    }
    if (r.result == outcome::refused) {
        std::cerr << "Error: Cannot open file for writing: " << path << std::endl;
        return;
    }
    // A failed write leaves no file under the name, as the caller would find a stale network
    // there otherwise; a symlink name goes, never the file it leads to.
    const char* fate = "";
    if (r.existed) {
        if (unlink(path.c_str()) == 0)
            fate = ", removed";
        else if (errno != ENOENT)
            fate = ", cannot remove the old file, left as it was";
    }
    const char* what = r.result == outcome::notReplaced ? "Cannot replace file" : "Cannot write file completely";
    std::cerr << "Error: " << what << fate << ": " << path << std::endl;
    if (!r.leftover.empty()) std::cerr << "Error: Cannot remove the temporary file: " << r.leftover << std::endl;
}

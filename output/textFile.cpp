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

enum class outcome { written, refused, incomplete, notReplaced, cutOff };

struct report {
    outcome result = outcome::refused;
    bool existed = false;       // the name led to a file when the write began
    bool linked = false;        // through a symlink
    bool ownerOnly = false;     // a new file's mode without the folder's default ACL
    std::string leftover;       // a temporary file that could not be removed
    std::vector<std::string> lost;
};

// The folder will not take the hidden file or rename it over the name (no write permission, a
// sticky or append-only folder, a mount point at the name), though the file itself is writable.
bool folderRefuses(int error) {
    return error == EACCES || error == EPERM || error == EBUSY || error == EXDEV || error == EROFS ||
           error == EOPNOTSUPP;
}

// No room for a second copy beside the old file. A file-size limit (EFBIG) is not this: a plain
// write fails there as well.
bool noRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// Where the replace failed for error, the text goes into the existing file through the descriptor
// the kernel opened for writing, as a plain truncating open writes it: where the folder refused
// a step it decides (byFolder: making the hidden file, the rename), or where room is short, but
// then only a text that the old file's blocks hold once freed, so that truncating makes the room
// the write takes. False where the file was not touched.
bool writeInPlace(destination& d, const std::string& text, int error, bool byFolder, report& r) {
    const int fd = d.file.get();
    if (fd < 0) return false;
    struct stat st;
    if (noRoom(error) ? fstat(fd, &st) != 0 || text.size() > uint64_t(st.st_blocks) * 512
                      : !(byFolder && folderRefuses(error)))
        return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) return false;
    const bool written = writeAll(fd, text) && fsync(fd) == 0;
    // The hidden file's attributes were never the file's: nothing to report of them.
    r.lost.clear();
    r.result = close(d.file.release()) == 0 && written ? outcome::written : outcome::cutOff;
    return true;
}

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
    r.linked = d.linked;

    std::string temporary;
    const int fd = createTemporary(d, temporary);
    if (fd < 0) {
        const int error = errno;
        if (writeInPlace(d, text, error, true, r)) return;
        r.result = outOfResources(error) ? outcome::incomplete : outcome::refused;
        return;
    }
    int error = 0;  // why the hidden file did not replace the name
    if (!writeAll(fd, text) ||
        !(d.exists ? keepAttributes(fd, d, r.lost) : fchmod(fd, newFileMode(d, r.ownerOnly)) == 0) ||
        fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && !error) error = errno;
    const bool written = !error;
    if (written) {
        if (renameat(d.folder.get(), temporary.c_str(), d.folder.get(), d.name.c_str()) == 0) {
            r.result = outcome::written;
            return;
        }
        error = errno;
    }
    // The hidden file goes first, so that its room is free for a write in place.
    if (unlinkat(d.folder.get(), temporary.c_str(), 0) != 0 && errno != ENOENT)
        r.leftover = (d.folderPath == "/" ? "/" : d.folderPath + "/") + temporary;
    if (writeInPlace(d, text, error, written, r)) return;
    // A folder without room for the new name is a full disk as well.
    r.result = written && !outOfResources(error) ? outcome::notReplaced : outcome::incomplete;
}

void reportOutcome(const std::string& path, const report& r) {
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
    // there otherwise; a symlink name goes, never the file it leads to. A file written in place
    // and cut off is left so where its name stays.
    const bool cutOff = r.result == outcome::cutOff;
    const char* fate = "";
    if (r.existed) {
        if (unlink(path.c_str()) == 0)
            fate = cutOff && r.linked ? ", removed the link, the file it led to is left cut off" : ", removed";
        else if (errno != ENOENT)
            fate = cutOff ? ", cannot remove it, left cut off" : ", cannot remove the old file, left as it was";
    }
    const char* what = r.result == outcome::notReplaced ? "Cannot replace file" : "Cannot write file completely";
    std::cerr << "Error: " << what << fate << ": " << path << std::endl;
}

}  // namespace

void writeTextFile(const std::string& path, const std::string& text) {
    report r;
    placeText(path, text, r);
    reportOutcome(path, r);
    // Whatever became of the text, a hidden file left behind is named (an append-only folder).
    if (!r.leftover.empty()) std::cerr << "Error: Cannot remove the temporary file: " << r.leftover << std::endl;
}

/*
 * Writes a text to a path as a whole or not at all: locate finds where the name finally leads,
 * createTemporary makes an owner-only file beside it, and the text is written, given the old
 * file's attributes or a new file's mode, synced, and renamed over the destination. placeText
 * turns each step's result into one of four outcomes. writeTextFile turns those outcomes into
 * warnings or errors on stderr. After a partial write or a failed rename, writeTextFile tries to
 * remove the name so that no stale text stays there.
 */
#include "textFile.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileAttributes.hpp"
#include "fileDestination.hpp"

namespace {

using namespace fileWriter;

// Created owner-only, so that nobody else can read the text while it is written.
int createTemporary(const destination& d, std::string& name) {
    // The counter is shared by every call in the process, so names differ even within one pid;
    // with O_EXCL, a name already taken just moves on to the next number.
    static std::atomic<uint64_t> serial = 0;
    // Kept short of the longest file name whatever the destination's length.
    const std::string prefix = "." + d.name.substr(0, 200) + ".tmp-" + std::to_string(getpid()) + "-";
    // After 100 names that already exist it gives up with EEXIST; any other openat failure returns
    // at once with its own errno.
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix + std::to_string(serial++);
        const int fd = openat(d.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A write may store only part of what it is given, so the loop resumes at p; EINTR is retried, and
// any other error gives false.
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

outcome placeText(const std::string& path, const std::string& text, std::vector<std::string>& lost,
                  bool& ownerOnly) {
    destination d;
    // locate returns an errno value. Only running out of resources gets the closer look below; any
    // other error refuses.
    if (const int error = locate(path, d)) {
        if (!outOfResources(error)) return outcome::refused;
        // Too few descriptors to look closer: a name a plain open could write goes.
        struct stat st;
        // A regular file this process may write, or no file at all, counts as incomplete, so
        // writeTextFile removes the name; anything else is refused.
        if (stat(path.c_str(), &st) == 0
                ? S_ISREG(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0
                : errno == ENOENT)
            return outcome::incomplete;
        return outcome::refused;
    }
    std::string temporary;
    const int fd = createTemporary(d, temporary);
    // Lacking resources for the temporary counts as incomplete; any other failure refuses.
    if (fd < 0) return outOfResources(errno) ? outcome::incomplete : outcome::refused;
    // The chain stops at the first failure. An existing destination's attributes go to the
    // temporary, and lost names what could not be kept. A new file gets newFileMode's mode, which
    // may set ownerOnly. fsync runs before the rename.
    bool written = writeAll(fd, text) &&
                   (d.exists ? keepAttributes(fd, d, lost) : fchmod(fd, newFileMode(d, ownerOnly)) == 0) &&
                   fsync(fd) == 0;
    // close runs whatever happened before, and its failure also counts as a failed write.
    written = close(fd) == 0 && written;
    if (written && renameat(d.folder.get(), temporary.c_str(), d.folder.get(), d.name.c_str()) == 0)
        return outcome::written;
    // Every failure removes the temporary. A complete text whose rename failed is notReplaced;
    // anything else is incomplete.
    unlinkat(d.folder.get(), temporary.c_str(), 0);
    return written ? outcome::notReplaced : outcome::incomplete;
}

}  // namespace

void writeTextFile(const std::string& path, const std::string& text) {
    std::vector<std::string> lost;
    bool ownerOnly = false;
    const outcome result = placeText(path, text, lost, ownerOnly);
    if (result == outcome::written) {
        if (!lost.empty()) {
            std::cerr << "Warning: Cannot keep ";
            for (size_t i = 0; i < lost.size(); ++i)
                std::cerr << (i == 0 ? "" : i + 1 < lost.size() ? ", " : " and ") << lost[i];
            std::cerr << " of the old file: " << path << std::endl;
        }
        if (ownerOnly)
            std::cerr << "Warning: Cannot read the folder's default ACL, the new file admits its owner only: " << path
                      << std::endl;
        return;
    }
    if (result == outcome::refused) {
        std::cerr << "Error: Cannot open file for writing: " << path << std::endl;
        return;
    }
    // A failed write leaves no file under the name, as the caller would find a stale network
    // there otherwise; a symlink name goes, never the file it leads to.
    const bool absent = unlink(path.c_str()) == 0 || errno == ENOENT;
    std::cerr << "Error: " << (result == outcome::notReplaced ? "Cannot replace file" : "Cannot write file completely")
              << (absent ? ", removed: " : ", cannot remove the old file, left as it was: ") << path << std::endl;
}

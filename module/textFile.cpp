#include "textFile.hpp"

#include <cerrno>
#include <cstdint>
#include <iostream>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a name finally leads to, following symlinks at the name itself. False for a loop
// or an unreadable link.
bool followLinks(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::string link(PATH_MAX + 1, '\0');
        const ssize_t n = readlink(target.c_str(), link.data(), link.size());
        if (n <= 0 || n > PATH_MAX) return false;
        link.resize(size_t(n));
        target = link.front() == '/' ? link : folderOf(target) + "/" + link;
    }
    return false;
}

// A new file beside the target, created with 0666 less the umask as a plain new file would be.
int createTemporary(const std::string& target, std::string& name) {
    static uint64_t serial = 0;
    const std::string folder = folderOf(target);
    const std::string base = target.substr(target.find_last_of('/') + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Kept short of the longest file name whatever the destination's length.
        name = folder + "/." + base.substr(0, 200) + ".tmp-" + std::to_string(getpid()) + "-" +
               std::to_string(serial++);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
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

// A replaced file keeps its mode, and its owner where the caller may keep it.
bool keepAttributes(int fd, const struct stat& old) {
    if (old.st_uid != geteuid() || old.st_gid != getegid())
        static_cast<void>(fchown(fd, old.st_uid, old.st_gid));
    return fchmod(fd, old.st_mode & 07777) == 0;
}

}  // namespace

void writeTextFile(const std::string& path, const std::string& text) {
    const auto cannotOpen = [&path] { std::cerr << "Error: Cannot open file for writing: " << path << std::endl; };
    std::string target;
    if (!followLinks(path, target)) return cannotOpen();
    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return cannotOpen();
    // Never open a FIFO, device or folder (a FIFO would block the call), and leave a file the
    // caller may not write as it is.
    if (exists && (!S_ISREG(old.st_mode) || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0))
        return cannotOpen();

    std::string temporary;
    const int fd = createTemporary(target, temporary);
    if (fd < 0) return cannotOpen();
    bool written = writeAll(fd, text) && (!exists || keepAttributes(fd, old)) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (written && rename(temporary.c_str(), target.c_str()) == 0) return;

    unlink(temporary.c_str());
    // A failed write leaves no file under the name, as the caller would find a stale network
    // there otherwise; a symlink name goes, never the file it leads to.
    const bool absent = unlink(path.c_str()) == 0 || errno == ENOENT;
    std::cerr << "Error: " << (written ? "Cannot replace file" : "Cannot write file completely")
              << (absent ? ", removed: " : ", cannot remove the old file, left as it was: ") << path << std::endl;
}

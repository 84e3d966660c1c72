#include "fileDestination.hpp"

#include <cerrno>
#include <climits>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/fsuid.h>

namespace fileWriter {

std::pair<std::string, std::string> splitName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

// The name changed between two looks: another writer renamed over it, or a link was swapped.
constexpr int changed = -1;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The kernel's protected_symlinks rule, applied whatever the setting says, since the kernel does
// not see the links read here: a link in a sticky world-writable folder is followed only when it
// is the caller's or the folder's owner's.
int mayFollow(int folder, const struct stat& link) {
    struct stat st;
    if (fstat(folder, &st) != 0) return errno;
    if ((st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
    const auto fsuid = uid_t(setfsuid(uid_t(-1)));  // an invalid id changes nothing and tells it
    return link.st_uid == fsuid || link.st_uid == st.st_uid ? 0 : EACCES;
}

std::string joinNames(const std::string& folder, const std::string& name) {
    if (name.empty() || name == ".") return folder;
    if (name.front() == '/' || folder == ".") return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Lets the kernel judge an existing file as a plain open for writing would: with O_CREAT, so
// that fs.protected_regular applies, and with the permissions, immutable and append-only flags,
// but neither truncating nor waiting. It must be the file just found.
int openExisting(destination& d) {
    const int fd = openat(d.folder.get(), d.name.c_str(),
                          O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        struct stat now;
        if (outOfResources(error) ||
            (fstatat(d.folder.get(), d.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, d.st)))
            return error;
        return changed;
    }
    d.file.reset(fd);
    struct stat now;
    if (fstat(fd, &now) != 0) return errno;
    if (!sameFile(now, d.st)) return changed;
    d.st = now;
    return 0;
}

// Follows the links at the end of the name; the kernel resolves each folder part.
int walk(const std::string& path, destination& d) {
    auto [folder, base] = splitName(path);
    d.folderPath = folder;
    d.folder.reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    d.file.reset();
    d.linked = false;
    if (d.folder.get() < 0) return errno;
    for (int links = 0;; ++links) {
        if (base.empty() || base == "." || base == "..") return EISDIR;
        d.name = base;
        if (fstatat(d.folder.get(), base.c_str(), &d.st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A new file: the rename puts it here, replacing whatever came meanwhile, and
            // follows nothing.
            d.exists = false;
            return errno == ENOENT ? 0 : errno;
        }
        if (!S_ISLNK(d.st.st_mode)) {
            d.exists = true;
            // Never open a FIFO, device or folder, not even without waiting.
            return S_ISREG(d.st.st_mode) ? openExisting(d) : EISDIR;
        }
        if (links == 40) return ELOOP;
        d.linked = true;
        if (const int error = mayFollow(d.folder.get(), d.st)) return error;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlinkat(d.folder.get(), base.c_str(), link.data(), link.size());
        if (n < 0) return errno == EINVAL ? changed : errno;  // EINVAL: no longer a link
        if (size_t(n) == link.size()) return ENAMETOOLONG;
        link.resize(size_t(n));
        std::tie(folder, base) = splitName(link);
        const int next = openat(d.folder.get(), folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return errno;
        d.folder.reset(next);
        d.folderPath = joinNames(d.folderPath, folder);
    }
}

}  // namespace

int locate(const std::string& path, destination& d) {
    // What the kernel refuses to a plain open is refused, with its own rules and limits.
    {
        const descriptor look(open(path.c_str(), O_PATH | O_CLOEXEC));
        if (look.get() < 0 && errno != ENOENT) return errno;
    }
    // Writers side by side rename over the name; a few more looks find it settled.
    for (int look = 0; look < 20; ++look)
        if (const int error = walk(path, d); error != changed) return error;
    return ESTALE;
}

}  // namespace fileWriter

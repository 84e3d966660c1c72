#include "textFile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class descriptor {
public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Failures that come from the system running short, not from what the caller may do.
bool outOfResources(int error) {
    return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE;
}

std::pair<std::string, std::string> splitName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The xattr calls take no O_PATH descriptor; the kernel's own link to it does.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

struct destination {
    descriptor file;    // the file the kernel found (O_PATH), if any
    descriptor folder;  // the folder of the file the name finally leads to
    std::string name;   // its name there
    bool exists = false;
    struct stat st {};
};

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

// Created owner-only, so that nobody else can read the text while it is written.
int createTemporary(const destination& d, std::string& name) {
    static std::atomic<uint64_t> serial = 0;
    // Kept short of the longest file name whatever the destination's length.
    const std::string prefix = "." + d.name.substr(0, 200) + ".tmp-" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix + std::to_string(serial++);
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

std::optional<std::string> readAttribute(const std::string& file, const char* name) {
    for (;;) {
        const ssize_t size = getxattr(file.c_str(), name, nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string value(size_t(size), '\0');
        const ssize_t n = getxattr(file.c_str(), name, value.data(), value.size());
        if (n >= 0) {
            value.resize(size_t(n));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
    }
}

std::optional<std::vector<std::string>> attributeNames(const std::string& file) {
    for (;;) {
        const ssize_t size = listxattr(file.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return std::vector<std::string>{};
            return std::nullopt;
        }
        std::string list(size_t(size), '\0');
        const ssize_t n = listxattr(file.c_str(), list.data(), list.size());
        if (n < 0) {
            if (errno == ERANGE) continue;
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (size_t at = 0; at < size_t(n);) {
            names.emplace_back(list.c_str() + at);
            at += names.back().size() + 1;
        }
        return names;
    }
}

// The POSIX ACL as the kernel stores it in an xattr: a version word, then entries of a tag, the
// permission bits and an id, all little-endian.
constexpr const char* accessAcl = "system.posix_acl_access";
constexpr uint16_t aclUserObj = 0x01, aclGroupObj = 0x04, aclMask = 0x10, aclOther = 0x20;

struct aclEntry {
    uint16_t tag, perm;
    uint32_t id;
};

std::vector<aclEntry> aclEntries(const std::string& value) {
    std::vector<aclEntry> entries;
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    for (size_t at = 4; at + 8 <= value.size(); at += 8)
        entries.push_back({uint16_t(bytes[at] | bytes[at + 1] << 8), uint16_t(bytes[at + 2] | bytes[at + 3] << 8),
                           uint32_t(bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 |
                                    uint32_t(bytes[at + 7]) << 24)});
    return entries;
}

uint16_t aclPerm(const std::vector<aclEntry>& entries, uint16_t tag, uint16_t otherwise) {
    for (const aclEntry& e : entries)
        if (e.tag == tag) return e.perm & 7;
    return otherwise;
}

mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return mode_t(std::stoul(line.substr(6), nullptr, 8));
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// The mode a plain open(O_CREAT, 0666) gives: from the folder's default ACL where it has one
// (the temporary file already carries its other entries), else 0666 less the umask.
mode_t newFileMode(const destination& d) {
    if (const auto acl = readAttribute(procPath(d.folder.get()), "system.posix_acl_default")) {
        const auto entries = aclEntries(*acl);
        const uint16_t group = aclPerm(entries, aclMask, aclPerm(entries, aclGroupObj, 0));
        return mode_t(aclPerm(entries, aclUserObj, 0) << 6 | group << 3 | aclPerm(entries, aclOther, 0)) & 0666;
    }
    return 0666 & ~currentUmask();
}

// Gives the new file the old one's owner, group, mode and extended attributes (its ACL among
// them) as far as the caller may. What cannot be kept is named in lost, and the new file then
// grants no more than the old one did. False when the mode cannot be set.
bool keepAttributes(int fd, const destination& d, std::vector<std::string>& lost) {
    const struct stat& old = d.st;
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) && fchown(fd, old.st_uid, old.st_gid) != 0)
        static_cast<void>(fchown(fd, uid_t(-1), old.st_gid));  // a member may still set the group
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if (now.st_uid != old.st_uid) lost.push_back("the owner");
    const bool groupKept = now.st_gid == old.st_gid;
    if (!groupKept) lost.push_back("the group");
    // Set when the group class bits of the mode cannot stay as they were: without the old ACL
    // they would be plain group rights, and with another group they would be that group's.
    std::optional<uint16_t> groupRights;

    const std::string oldFile = procPath(d.file.get()), newFile = procPath(fd);
    const auto names = attributeNames(oldFile);
    if (!names) {
        lost.push_back("the extended attributes");
        groupRights = 0;
    } else {
        bool hadAcl = false, aclCarried = false;
        for (const std::string& name : *names) {
            if (name == "system.posix_acl_default") continue;  // a folder's, not a file's
            const bool isAcl = name == accessAcl;
            hadAcl = hadAcl || isAcl;
            auto value = readAttribute(oldFile, name.c_str());
            uint16_t aclGroupRights = 0;
            if (value && isAcl) {
                const auto entries = aclEntries(*value);
                aclGroupRights = std::min(aclPerm(entries, aclGroupObj, 0), aclPerm(entries, aclMask, 7));
                // Its owning group's entry would apply to another group: that group gets nothing.
                if (!groupKept)
                    for (size_t at = 4; at + 8 <= value->size(); at += 8)
                        if (uint8_t((*value)[at]) == aclGroupObj) (*value)[at + 2] = (*value)[at + 3] = '\0';
            }
            // Often there already: a security label, or an ACL inherited from the folder.
            const bool there = value && readAttribute(newFile, name.c_str()) == value;
            if (!there && (!value || fsetxattr(fd, name.c_str(), value->data(), value->size(), 0) != 0)) {
                lost.push_back("the extended attribute " + name);
                if (isAcl) groupRights = groupKept && value ? aclGroupRights : 0;
            } else if (isAcl) {
                aclCarried = true;
            }
        }
        // The old file had no ACL, but the new one may have taken one from its folder.
        if (!hadAcl && fremovexattr(fd, accessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
            lost.push_back("the absence of an ACL");
            groupRights = 0;
        }
        if (!groupKept && !aclCarried) groupRights = 0;
    }
    mode_t mode = old.st_mode & 07777;
    if (groupRights) mode = (mode & ~mode_t(070)) | mode_t(*groupRights) << 3;
    return fchmod(fd, mode) == 0;
}

enum class outcome { written, refused, incomplete, notReplaced };

outcome placeText(const std::string& path, const std::string& text, std::vector<std::string>& lost) {
    destination d;
    if (const int error = locate(path, d)) {
        if (!outOfResources(error)) return outcome::refused;
        // Too few descriptors to look closer: a name a plain open could write goes.
        struct stat st;
        if (stat(path.c_str(), &st) == 0
                ? S_ISREG(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0
                : errno == ENOENT)
            return outcome::incomplete;
        return outcome::refused;
    }
    // Never open a FIFO, device or folder (a FIFO would block the call), and leave a file the
    // caller may not write as it is.
    if (d.exists && (!S_ISREG(d.st.st_mode) ||
                     faccessat(d.folder.get(), d.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0))
        return outcome::refused;

    std::string temporary;
    const int fd = createTemporary(d, temporary);
    if (fd < 0) return outOfResources(errno) ? outcome::incomplete : outcome::refused;
    bool written = writeAll(fd, text) &&
                   (d.exists ? keepAttributes(fd, d, lost) : fchmod(fd, newFileMode(d)) == 0) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (written && renameat(d.folder.get(), temporary.c_str(), d.folder.get(), d.name.c_str()) == 0)
        return outcome::written;
    unlinkat(d.folder.get(), temporary.c_str(), 0);
    return written ? outcome::notReplaced : outcome::incomplete;
}

}  // namespace

void writeTextFile(const std::string& path, const std::string& text) {
    std::vector<std::string> lost;
    const outcome result = placeText(path, text, lost);
    if (result == outcome::written) {
        if (lost.empty()) return;
        std::cerr << "Warning: Cannot keep ";
        for (size_t i = 0; i < lost.size(); ++i)
            std::cerr << (i == 0 ? "" : i + 1 < lost.size() ? ", " : " and ") << lost[i];
        std::cerr << " of the old file: " << path << std::endl;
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

#include "fileAttributes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fileWriter {

namespace {

// Reads through a descriptor of the calling thread's own (the xattr calls take no O_PATH
// one), or through a name; errno tells why where nothing is read.
template <class Get>
std::optional<std::string> readValue(Get get) {
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string value(size_t(size), '\0');
        const ssize_t n = get(value.data(), value.size());
        if (n >= 0) {
            value.resize(size_t(n));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
    }
}

std::optional<std::string> readAttribute(int fd, const char* name) {
    return readValue([&](char* to, size_t size) { return fgetxattr(fd, name, to, size); });
}

std::optional<std::vector<std::string>> attributeNames(int fd) {
    const auto list = readValue([&](char* to, size_t size) { return flistxattr(fd, to, size); });
    if (!list) {
        if (errno == ENOTSUP) return std::vector<std::string>{};
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (size_t at = 0; at < list->size();) {
        names.emplace_back(list->c_str() + at);
        at += names.back().size() + 1;
    }
    return names;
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
    std::ifstream status("/proc/thread-self/status");  // a thread may have a umask of its own
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return mode_t(std::stoul(line.substr(6), nullptr, 8));
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// The folder's default ACL: through a descriptor opened on it for reading or, in a folder the
// caller may not read, through /proc. Sets unknown where neither tells.
std::optional<std::string> defaultAcl(const destination& d, bool& unknown) {
    constexpr const char* name = "system.posix_acl_default";
    const descriptor folder(openat(d.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto acl = folder.get() >= 0 ? readAttribute(folder.get(), name) : readValue([&](char* to, size_t size) {
        const std::string link = "/proc/thread-self/fd/" + std::to_string(d.folder.get());
        return getxattr(link.c_str(), name, to, size);
    });
    unknown = !acl && errno != ENODATA && errno != ENOTSUP;
    return acl;
}

}  // namespace

// The mode a plain open(O_CREAT, 0666) gives: from the folder's default ACL where it has one
// (the temporary file already carries its other entries), else 0666 less the umask. Where the
// folder's default ACL cannot be read, no more than the owner's rights.
mode_t newFileMode(const destination& d, bool& ownerOnly) {
    const auto acl = defaultAcl(d, ownerOnly);
    if (acl) {
        const auto entries = aclEntries(*acl);
        const uint16_t group = aclPerm(entries, aclMask, aclPerm(entries, aclGroupObj, 0));
        return mode_t(aclPerm(entries, aclUserObj, 0) << 6 | group << 3 | aclPerm(entries, aclOther, 0)) & 0666;
    }
    return 0666 & ~currentUmask() & (ownerOnly ? 0600 : 0666);
}

// Gives the new file the old one's owner, group, mode and extended attributes (its ACL among
// them) as far as the caller may. What cannot be kept is named in lost, and the new file then
// grants no more than the old one did. False when the mode cannot be set.
bool keepAttributes(int fd, const destination& d, std::vector<std::string>& lost) {
    const struct stat& old = d.st;
    // Compared with what the new file got, which in a setgid folder is the folder's group.
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0)
        static_cast<void>(fchown(fd, uid_t(-1), old.st_gid));  // a member may still set the group
    if (fstat(fd, &now) != 0) return false;
    if (now.st_uid != old.st_uid) lost.push_back("the owner");
    const bool groupKept = now.st_gid == old.st_gid;
    if (!groupKept) lost.push_back("the group");
    // Set when the group class bits of the mode cannot stay as they were: without the old ACL
    // they would be plain group rights, and with another group they would be that group's.
    std::optional<uint16_t> groupRights;

    // Read through the descriptor that the open for writing gave.
    const int oldFile = d.file.get(), newFile = fd;
    const auto names = attributeNames(oldFile);
    if (!names) {
        lost.push_back("the extended attributes");
        groupRights = 0;
    } else {
        bool hadAcl = false, aclCarried = false;
        for (const std::string& name : *names) {
            if (name == "system.posix_acl_default") continue;  // a folder's, not a file's
            if (name == "security.capability") continue;    // any write drops it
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
    // Never set-user-ID or set-group-ID, as a plain write by another user leaves it.
    mode_t mode = old.st_mode & 01777;
    if (groupRights) mode = (mode & ~mode_t(070)) | mode_t(*groupRights) << 3;
    return fchmod(fd, mode) == 0;
}

}  // namespace fileWriter

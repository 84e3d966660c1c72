// The attributes a network file takes: a new file's mode, or the old file's attributes.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "fileDestination.hpp"

namespace fileWriter {

// The mode a plain open(O_CREAT, 0666) gives; ownerOnly where the folder's default ACL cannot
// be read, and the mode then gives no more than the owner's rights.
mode_t newFileMode(const destination& d, bool& ownerOnly);

// Gives the new file the old one's owner, group, mode and extended attributes (its ACL among
// them) as far as the caller may. What cannot be kept is named in lost, and the new file then
// grants no more than the old one did. False when the mode cannot be set.
bool keepAttributes(int fd, const destination& d, std::vector<std::string>& lost);

}  // namespace fileWriter

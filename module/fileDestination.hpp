// Finding the file a network file's name leads to.
#pragma once

#include <string>
#include <utility>

#include <sys/stat.h>

#include "fileDescriptor.hpp"

namespace fileWriter {

std::pair<std::string, std::string> splitName(const std::string& path);

// The xattr calls take no O_PATH descriptor; the kernel's own link to it does.
std::string procPath(int fd);

struct destination {
    descriptor file;    // the file the kernel found (O_PATH), if any
    descriptor folder;  // the folder of the file the name finally leads to
    std::string name;   // its name there
    bool exists = false;
    struct stat st {};
};

// Finds where the name finally leads. Returns 0 or an errno value.
int locate(const std::string& path, destination& d);

}  // namespace fileWriter

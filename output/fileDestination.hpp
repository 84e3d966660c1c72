// Finding the file a network file's name leads to.
#pragma once

#include <string>
#include <utility>

#include <sys/stat.h>

#include "fileDescriptor.hpp"

namespace fileWriter {

std::pair<std::string, std::string> splitName(const std::string& path);

struct destination {
    descriptor folder;       // the folder of the file the name finally leads to (O_PATH)
    std::string folderPath;  // a name of that folder, for messages
    std::string name;        // the file's name there
    bool exists = false;
    bool linked = false;     // reached through a symlink
    struct stat st {};
    descriptor file;  // an existing file, opened for writing as a plain open would open it
};

// Finds where the name finally leads, and opens an existing file there for writing, as a plain
// open would have it. Returns 0 or an errno value.
int locate(const std::string& path, destination& d);

}  // namespace fileWriter

// Writing the network texts to files.
#pragma once

#include <string>

// Writes one text file as a whole or not at all: the text goes to a new owner-only file in the
// folder of the file the name leads to (followed as open(2) follows it), which takes the old
// file's attributes and then replaces it. Failures are reported on stderr, never raised;
// afterwards the destination holds no part of this text.
void writeTextFile(const std::string& path, const std::string& text);

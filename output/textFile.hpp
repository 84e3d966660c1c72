// Writing the network texts to files.
#pragma once

#include <string>

// Writes one text file as a whole or not at all: the text goes to a new owner-only file in the
// folder of the file the name leads to (followed as open(2) follows it), which takes the old
// file's attributes and then replaces it. Where that folder refuses the new file or the rename,
// or has no room for a second copy, an existing file is written in place as a plain truncating
// write would. Failures are reported on stderr, never raised; afterwards the destination holds
// no part of this text, but where a write in place failed and the name could not be removed.
void writeTextFile(const std::string& path, const std::string& text);

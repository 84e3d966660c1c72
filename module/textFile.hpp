// Writing the network texts to files.
#pragma once

#include <string>

// Writes one text file as a whole or not at all: the text goes to a new file in the
// destination's folder, which then replaces the destination. A symlink at the destination is
// followed, so the link keeps naming the new text. Failures are reported on stderr, never
// raised; afterwards the destination holds no part of this text.
void writeTextFile(const std::string& path, const std::string& text);

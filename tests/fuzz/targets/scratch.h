#pragma once
// A private folder for the targets that must hand a file to the code under
// test: in /dev/shm when there is one (fast), removed at exit.

#include <string>

namespace LmrFuzz {

/// The folder (made on first use), without a trailing "/".
const std::string& scratchFolder();
/// Writes `size` bytes to `path`, replacing it.
void writeFile(const std::string& path, const void* data, size_t size);
/// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace LmrFuzz

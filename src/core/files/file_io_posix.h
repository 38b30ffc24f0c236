// What the POSIX file layer lends the rest of the program for files it did not open itself, such as the files an
// audit reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace pfx {

// Reads at most `buffer.size()` bytes from `fd`, as the file layer's read loops take them: returns how many, 0 at
// the end of the input, and reads again after a signal. Throws FileError naming `path` when the read fails.
[[nodiscard]] std::size_t read_some(int fd, std::span<unsigned char> buffer, const std::filesystem::path& path);

}  // namespace pfx

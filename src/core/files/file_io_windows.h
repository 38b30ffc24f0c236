// What the Windows file layer offers the rest of the program for handles it did not open itself, such as the
// standard streams and the files an audit reads.
#pragma once

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <span>

namespace pfx {

// Writes every byte to `file`, in pieces WriteFile takes; returns 0 or the error of the failed write.
[[nodiscard]] DWORD write_all(HANDLE file, std::span<const unsigned char> bytes);

// Reads at most `buffer.size()` bytes from `file`, as the file layer's read loops take them: returns how many, 0 at
// the end of the input (a pipe whose writer closed it included). Throws FileError naming `path` when the read fails.
[[nodiscard]] std::size_t read_some(HANDLE file, std::span<unsigned char> buffer, const std::filesystem::path& path);

}  // namespace pfx

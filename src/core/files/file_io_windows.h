// What the Windows file layer offers the rest of the program for handles it did not open itself, such as the
// standard streams.
#pragma once

#include <windows.h>

#include <span>

namespace pfx {

// Writes every byte to `file`, in pieces WriteFile takes; returns 0 or the error of the failed write.
DWORD write_all(HANDLE file, std::span<const unsigned char> bytes);

}  // namespace pfx

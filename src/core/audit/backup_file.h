// What an in-place upgrade needs beside the file layer's FileInPlace: a check that the file can be given back to
// its owner, and a key that tells one file from another among many. One implementation per system
// (backup_file_posix.cpp, backup_file_windows.cpp).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "files/file_io.h"

namespace pfx::audit {

// What tells one file from every other on the machine: its device (volume) and its number on it. same_file
// compares two paths; a run over many files looks each one up once, by this key.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file `path` names, links followed by the kernel; absent when it cannot be looked at.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Checks that `file` is one whose replacement stays its owner's: one this user owns, or on POSIX any for the
// superuser, whom the replacement lets give the new file back to its owner. Returns its owner. Throws FileError
// saying why not.
FileOwner check_replaceable(const FileInPlace& file);

}  // namespace pfx::audit

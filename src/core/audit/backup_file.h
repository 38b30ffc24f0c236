// What an in-place upgrade needs beside the file layer's replace_file: the old file kept as a backup that never
// replaces an earlier one, a check that the file can be given back to its owner, and a key that tells one file
// from another among many.
//
// replace_file can keep a backup too, but it replaces a file already under the backup's name: an upgrade run
// twice would then lose the one copy of the original. One implementation per system (backup_file_posix.cpp,
// backup_file_windows.cpp).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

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

// Who owns a file, so that its backup is theirs as the file was.
struct FileOwner {
    std::uint64_t user = 0;
    std::uint64_t group = 0;
};

// Checks that the file at `path` (links followed) is a regular file whose replacement stays its owner's: one this
// user owns, or on POSIX any for the superuser, whom replace_file lets give the new file back to its owner.
// Returns its owner. Throws FileError saying why not.
FileOwner check_replaceable(const std::filesystem::path& path);

// Writes `old_bytes` to `backup`, a new file readable by its owner alone from its first moment, given (on POSIX,
// by the superuser) to `owner` before it has its name, and flushed to disk with its name before this returns.
// Refuses (FileError) when anything exists under that name, a link included: an earlier backup is never
// overwritten. A failure leaves nothing under the name.
void keep_backup(const std::filesystem::path& backup, std::span<const unsigned char> old_bytes, const FileOwner& owner);

// Removes a backup that keep_backup made, after the replacement it was made for failed. Never throws.
void discard_backup(const std::filesystem::path& backup) noexcept;

}  // namespace pfx::audit

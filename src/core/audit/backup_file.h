// What an in-place upgrade needs of the file layer: telling whether two paths name one file, keeping the old file
// as a backup, and replacing the file while keeping who may read it.
//
// The file layer is to offer a replacement that keeps a file's mode, owner and ACL, with an owner-only backup,
// and a test for two paths naming the same file. Until it does, this interface stands for those calls, so that
// taking them up is a change to in_place_file_posix.cpp and in_place_file_windows.cpp alone.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace pfx::audit {

// What tells one file from every other on the machine: its device (volume) and its number on it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file `path` names, links followed by the kernel; absent when it cannot be looked at.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Whether `a` and `b` name the same file (through links, hard links included). False when either cannot be looked
// at.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// What replacing a file will do beyond the file itself, and what it must keep.
struct ReplaceTarget {
    // Other names (hard links) of the file, which keep the old content once it is replaced.
    std::size_t other_links = 0;
    // Its owner and group on POSIX, given back to the new file.
    std::uint64_t owner = 0;
    std::uint64_t group = 0;
};

// Checks that the file at `path` can be replaced keeping its access: a regular file; on POSIX, one the user owns, or
// any for the superuser, who gives the new file back to its owner (a link to another user's file is refused then:
// name the file itself). Throws FileError saying why not.
ReplaceTarget check_replaceable(const std::filesystem::path& path);

// Writes `old_bytes` to `backup`, a new file readable by its owner alone from its first moment, and on POSIX owned
// by the owner of `target` before it has its name. Refuses (FileError) when anything exists under that name, a
// link included: an earlier backup is never overwritten.
void keep_backup(const std::filesystem::path& backup, std::span<const unsigned char> old_bytes,
                 const ReplaceTarget& target);

// Removes a backup that keep_backup made, after the replacement it was made for failed. Never throws.
void discard_backup(const std::filesystem::path& backup) noexcept;

// Replaces the file at `path` with `bytes` in one step, keeping its mode (and on Windows its access list), then on
// POSIX gives it back to the owner and group of `target`: on failure the file keeps its old content. Returns what
// could not be kept once the file was replaced ("its group staff could not be kept: ..."), or nothing. Throws
// FileError.
std::string replace_keeping_access(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                                   const ReplaceTarget& target);

}  // namespace pfx::audit

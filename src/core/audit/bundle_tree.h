// Finding the files to audit under the paths a user names, and reading those that are PKCS#12 bundles.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_io.h"

namespace pfx::audit {

struct TreeOptions {
    // Follow symbolic links that lead out of the named folders. Links that lead to a place inside them are never
    // followed: what they lead to is listed under its own name.
    bool follow_links = false;
};

// What tells one file from every other on the machine: its device (volume) and its number on it. same_file
// compares two paths; a run over many files looks each one up once, by this key.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file `path` names, a link at its end followed by the kernel or, without `follow_link`, the
// link itself; absent when it cannot be looked at. One implementation per system (bundle_file_posix.cpp,
// bundle_file_windows.cpp).
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow_link = true);

// A file as a folder's listing found it, which is the one file its reading may read.
struct ListedFile {
    FileIdentity identity;
    // Reached through a symbolic link that the walk followed (out of the tree, as asked): the reading follows it
    // too. Otherwise a link put under the name since is not followed.
    bool through_link = false;
};

// One file to look at, or a path that could not be looked into.
struct TreeEntry {
    std::filesystem::path path;
    // Named by the user rather than found in a folder: reported whatever it holds.
    bool named = false;
    // Why the path could not be listed or read (a folder without permission, a FIFO named directly, a path that
    // names nothing); empty for a file to read.
    std::string problem;
    // Found in a folder: the file found, which reading checks (see read_bundle_file).
    std::optional<ListedFile> listed;
};

struct TreeListing {
    // The paths in the order given, each folder's entries sorted by name, folders entered where they stand.
    std::vector<TreeEntry> entries;
    std::size_t links_not_followed = 0;  // symbolic links that lead out of the tree, without follow_links
    std::size_t special_files = 0;       // FIFOs, sockets and devices found in folders: never opened
    std::size_t loops = 0;               // folders reached again through a link, not entered again
    std::vector<std::filesystem::path> dangling_links;  // symbolic links in folders that lead nowhere, in order
};

// Lists `paths`. A named symbolic link is followed, as the user asked for what it names. Never throws for what it
// finds on disk: what cannot be listed becomes an entry with a problem.
[[nodiscard]] TreeListing list_tree(std::span<const std::filesystem::path> paths, const TreeOptions& options);

// A file as the audit reads it.
struct BundleFile {
    enum class Kind {
        bundle,       // its first bytes begin a PKCS#12 structure; `bytes` holds the whole file
        other,        // a regular file that is not a bundle (only its first bytes were read)
        not_regular,  // not a regular file when it was opened (a FIFO, a device, a folder): nothing was read
        failed,       // it could not be opened or read, or is too large; `reason` says why
    };
    Kind kind = Kind::failed;
    std::vector<unsigned char> bytes;
    std::string reason;
};

// Opens `path` without waiting for a writer (a FIFO put there meanwhile does not block the audit), checks through
// the open file that it is a regular file, and reads it whole when its first bytes begin a PKCS#12 structure,
// refusing more than `limit` bytes. `before_reading`, when given, is told the file's size before the rest is read
// (to wait for room in memory). With `listed`, only that file is read: a link put under the name since is not
// followed (unless the listing came through one), and anything else found there is looked at without being opened
// and reported as failed ("it was replaced after its folder was listed"). One implementation per system
// (bundle_file_posix.cpp, bundle_file_windows.cpp). Never throws for what it finds on disk.
[[nodiscard]] BundleFile read_bundle_file(const std::filesystem::path& path, std::size_t limit = max_input_size,
                                          const std::function<void(std::uint64_t size)>& before_reading = {},
                                          const std::optional<ListedFile>& listed = std::nullopt);

// The reason read_bundle_file gives for a file that is not the one listed.
inline constexpr std::string_view replaced_since_listed =
    "it was replaced after its folder was listed, and was not read";

// How many bytes of a file begins_like_pkcs12 looks at.
inline constexpr std::size_t pkcs12_start_length = 32;

// Whether `start`, the first bytes of a file, begins a PKCS#12 PFX in DER or BER: a SEQUENCE, the version 3, and
// a ContentInfo of type data or signedData.
[[nodiscard]] bool begins_like_pkcs12(std::span<const unsigned char> start);

}  // namespace pfx::audit

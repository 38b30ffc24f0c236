// Finding the files to audit under the paths a user names, and reading those that are PKCS#12 bundles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "files/file_io.h"

namespace pfx::audit {

struct TreeOptions {
    // Follow symbolic links that lead out of the named folders. Links that lead to a place inside them are never
    // followed: what they lead to is listed under its own name.
    bool follow_links = false;
};

// One file to look at, or a path that could not be looked into.
struct TreeEntry {
    std::filesystem::path path;
    // Named by the user rather than found in a folder: reported whatever it holds.
    bool named = false;
    // Why the path could not be listed or read (a folder without permission, a FIFO named directly, a path that
    // names nothing); empty for a file to read.
    std::string problem;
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
TreeListing list_tree(std::span<const std::filesystem::path> paths, const TreeOptions& options);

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
// (to wait for room in memory). One implementation per system (bundle_file_posix.cpp, bundle_file_windows.cpp).
// Never throws for what it finds on disk.
BundleFile read_bundle_file(const std::filesystem::path& path, std::size_t limit = max_input_size,
                            const std::function<void(std::uint64_t size)>& before_reading = {});

// How many bytes of a file begins_like_pkcs12 looks at.
inline constexpr std::size_t pkcs12_start_length = 32;

// Whether `start`, the first bytes of a file, begins a PKCS#12 PFX in DER or BER: a SEQUENCE, the version 3, and
// a ContentInfo of type data or signedData.
bool begins_like_pkcs12(std::span<const unsigned char> start);

}  // namespace pfx::audit

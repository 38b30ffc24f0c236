// What the POSIX and the Windows readers of bundle files, and the in-place upgrade, share once the file is open and
// known to be a regular file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "audit/bundle_tree.h"
#include "files/file_io_shared.h"

namespace pfx::audit::bundle_reading {

[[nodiscard]] inline BundleFile failed(std::string reason)
{
    BundleFile file;
    file.kind = BundleFile::Kind::failed;
    file.reason = std::move(reason);
    return file;
}

// Reads an open regular file of `size` bytes (as it was when looked at) with `read_some`, the file layer's read
// for the system, which throws FileError: its first bytes, then the rest only where they begin a PKCS#12
// structure and the size is within `limit`, after `before_reading` is told the size. A file that grows meanwhile
// is read as it grows, up to `limit`.
template <typename ReadSome>
[[nodiscard]] BundleFile read_open_file(std::uint64_t size, std::size_t limit,
                                        const std::function<void(std::uint64_t size)>& before_reading,
                                        ReadSome&& read_some)
{
    BundleFile file;
    try {
        unsigned char start[pkcs12_start_length];
        const std::size_t start_length = file_layer::read_up_to(start, read_some);
        if (!begins_like_pkcs12({start, start_length})) {
            file.kind = BundleFile::Kind::other;
            return file;
        }
        if (size > limit)
            return failed(file_layer::too_large(limit));
        if (before_reading)
            before_reading(size);
        // One byte more than the size says, to see a file that grew meanwhile (and room for the start already read,
        // should it have grown since it was measured).
        file.bytes.resize(std::max(static_cast<std::size_t>(size), start_length) + 1);
        std::copy(start, start + start_length, file.bytes.begin());
        file_layer::read_rest(file.bytes, start_length, limit, read_some);
    } catch (const FileError& error) {
        return failed("could not read it: " + error.reason());
    }
    if (file.bytes.size() > limit)
        return failed(file_layer::too_large(limit));
    file.kind = BundleFile::Kind::bundle;
    return file;
}

}  // namespace pfx::audit::bundle_reading

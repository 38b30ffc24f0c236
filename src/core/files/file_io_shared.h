// What the POSIX and the Windows sides of the file layer share: how failures are worded, the names of temporary
// files, and the loops that read and write whole buffers. For the file layer's own use, and for the audit's reader of
// bundle files, which reads as the file layer does but reports a failure as a finding instead of throwing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_io.h"

namespace pfx::file_layer {

// The reason write_new_file gives where its name is taken.
inline constexpr std::string_view name_taken_reason = "a file of that name is already there";

// The reason a write fails once discard_unfinished_outputs() has run.
inline constexpr std::string_view discarded_reason = "the program is ending, and its unfinished outputs were discarded";

// Whether a finished file is flushed to disk before it is put in place, and its folder after. A file that replaces
// another is: after a crash, the system's own writeback may not have reached the new contents while the rename
// has, and neither the old contents nor the new would be left. A new file is left to the system's writeback: a
// crash can cost only the new file itself, whatever it was made from is where it was, and the flush costs more
// than the whole of a small conversion.
enum class Flush { to_disk, by_the_system };

// Throws FileError: "could not ACTION "PATH": REASON".
[[noreturn]] void fail(std::string_view action, const std::filesystem::path& path, const std::string& reason);

// `failure` of a set of files that failed before any was put in place, saying so: "...; no file of the set was
// changed".
[[nodiscard]] FileError set_left_unchanged(const FileError& failure);

// The reason given for an input larger than `limit`.
[[nodiscard]] std::string too_large(std::size_t limit);

// A fresh name for a temporary file: ".pfx-", 16 random hexadecimal digits, ".tmp". Short, so that a target name
// of the longest length a system allows still leaves room, and hidden from ordinary listings.
[[nodiscard]] std::string temporary_name();

// Tries `create(name)` with fresh names from temporary_name() until it reports anything but `taken` (the name is
// in use already), at most 100 times. `create` returns 0 on success, `taken`, or another error, which ends the
// tries. Returns the name that served (empty when none did) and what `create` returned last.
template <typename Error, typename Create>
[[nodiscard]] std::pair<std::string, Error> with_fresh_name(Error taken, Create&& create)
{
    Error result = taken;
    for (int attempt = 0; attempt < 100 && result == taken; ++attempt) {
        std::string name = temporary_name();
        result = create(name);
        if (result == Error{})
            return {std::move(name), result};
    }
    return {std::string(), result};
}

// Whether `name` has the form temporary_name() gives, and so may be a temporary file this program left behind.
//
// The rule for stale temporary files, on every system: before a write makes a temporary file in a folder, it
// removes those another run left there when it was ended outright. A file is stale when its name has this form,
// it is a regular file (not a link, a folder or a reparse point) and no write in progress holds it: a write holds
// its temporary file from the moment it exists (a lock on POSIX, a handle without sharing on Windows). POSIX also
// takes only this user's files, and locks the second name a set gives a file it replaces as well. What is removed
// is the file that was checked, never another put under its name meanwhile. A set of files sweeps each folder
// once, folders told apart by what the system says they are (see FolderIdentity), not by how their paths are spelt.
[[nodiscard]] bool is_temporary_name(std::string_view name);

// The warning for a replaced file that had `links` names in all.
[[nodiscard]] WriteWarning other_links_warning(const std::filesystem::path& path, std::uintmax_t links);

// Fills `buffer` from `read_some` until it is full or the input ends; returns how many bytes it holds.
// `read_some(span)` reads at most span.size() bytes, returns how many (0 at the end of the input) and throws on
// failure.
template <typename ReadSome>
[[nodiscard]] std::size_t read_up_to(std::span<unsigned char> buffer, ReadSome&& read_some)
{
    std::size_t length = 0;
    while (length < buffer.size()) {
        const std::size_t got = read_some(buffer.subspan(length));
        if (got == 0)
            break;
        length += got;
    }
    return length;
}

// Reads the rest of an input with `read_some` into `bytes`, whose first `length` bytes are read already; the rest
// goes from there. `bytes` should be one byte longer than the input is expected to be, so that one read usually
// serves and an input that grew meanwhile is seen; it grows as the input comes, never past `limit` + 1 bytes, and
// ends sized to what was read: longer than `limit` where the input is.
template <typename ReadSome>
void read_rest(std::vector<unsigned char>& bytes, std::size_t length, std::size_t limit, ReadSome&& read_some)
{
    for (;;) {
        length += read_up_to(std::span(bytes).subspan(length), read_some);
        if (length < bytes.size() || length > limit)
            break;
        bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    bytes.resize(length);
}

// Reads an input whole with `read_some`, refusing it past `limit` bytes without reading further. `expected` is its
// size when known (a regular file), so that one read usually serves; otherwise (a pipe, a device) the buffer grows
// as the input comes, also when a file grows meanwhile.
template <typename ReadSome>
[[nodiscard]] std::vector<unsigned char> read_whole(std::size_t expected, std::size_t limit,
                                                    const std::filesystem::path& path, ReadSome&& read_some)
{
    std::vector<unsigned char> bytes(std::min(expected, limit) + 1);
    read_rest(bytes, 0, limit, read_some);
    if (bytes.size() > limit)
        fail("read", path, too_large(limit));
    return bytes;
}

}  // namespace pfx::file_layer

// Writing a set of files as one change (write_file_set), once for every system: each file made complete in a
// temporary file beside its target, then all renamed into place, and what was renamed put back when a later one
// fails. The systems' sides supply the small steps (find a target, make its temporary file, give the old file a
// second name, rename, undo one rename); the order of the steps, what a failure undoes and how it is worded are
// here alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "files/file_io.h"

namespace pfx::file_layer {

// A folder as the system tells one from another, whatever path reached it: its device and inode on POSIX, its
// volume serial number and file index on Windows.
struct FolderIdentity {
    std::uint64_t volume = 0;
    std::uint64_t number = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// One file of a set as a system's side holds it between the steps. Whatever it made that is not in place when it
// goes (a temporary file, a second name of the old file) it removes. Only prepare() and write_through() throw
// (FileError); every other step reports a failure in its result or not at all.
class SetMember {
public:
    enum class Kind {
        replaced,  // an existing regular file, replaced by a temporary file beside it
        created,   // nothing there yet: a temporary file beside it takes the name
        through,   // not a regular file (a FIFO, a device): written through, nothing renamed
    };

    virtual ~SetMember() = default;

    [[nodiscard]] virtual Kind kind() const = 0;
    // replaced: how many names the file has in all.
    [[nodiscard]] virtual std::uintmax_t links() const = 0;
    // replaced, created: the folder the file is in, when it can be told.
    [[nodiscard]] virtual std::optional<FolderIdentity> folder() const = 0;
    // replaced, created: removes the stale temporary files in that folder (see is_temporary_name).
    virtual void sweep_folder() = 0;
    // replaced, created: makes `bytes` complete in a temporary file beside the target, with `access`, flushed to
    // disk and under a name of its own. Throws FileError.
    virtual void prepare(std::span<const unsigned char> bytes, FileAccess access) = 0;
    // through: writes `bytes` through the target. Throws FileError.
    virtual void write_through(std::span<const unsigned char> bytes) = 0;
    // replaced: gives the file about to be replaced a second name, held as a write holds its temporary file, so
    // that undo() can put it back. Where the system cannot (no hard links), undo() then fails.
    virtual void keep_old() = 0;
    // replaced, created: renames the temporary file over the target. Returns the reason it could not, in the
    // system's words, or nothing. Never throws.
    [[nodiscard]] virtual std::optional<std::string> put_in_place() = 0;
    // After put_in_place(): puts the old file back under the target's name (replaced) or removes the new one
    // (created). Whether it did.
    [[nodiscard]] virtual bool undo() = 0;
    // Removes the second name keep_old() gave, where it is still there. Never throws.
    virtual void drop_old() noexcept = 0;
    // Once every file is in place: flushes the folder's entries to disk. Never throws.
    virtual void settle() noexcept = 0;
};

// Held while a set is renamed into place: ending signals wait, and so does a discard on another thread.
class SetBeingPlaced {
public:
    virtual ~SetBeingPlaced() = default;
};

// What removing a file of an old set did.
struct Removal {
    enum class Result {
        removed,
        left,    // nothing there, or something that is never removed (a folder, a FIFO, a device)
        failed,  // `reason` says why, in the system's words
    };
    Result result = Result::left;
    std::string reason;
};

// A system's side of write_file_set.
class SetSystem {
public:
    virtual ~SetSystem() = default;
    // Finds where `file` goes and checks that it may be written there, as write_output_file does. Throws FileError,
    // also once the outputs were discarded.
    [[nodiscard]] virtual std::unique_ptr<SetMember> locate(const OutputFile& file) = 0;
    // Holds the set against ending signals and discards until the result goes.
    [[nodiscard]] virtual std::unique_ptr<SetBeingPlaced> begin_placing() = 0;
    // Whether discard_unfinished_outputs() has run; asked while placing is held.
    [[nodiscard]] virtual bool discarded() const = 0;
    // Removes `path` where it is a regular file or a link, and flushes its folder.
    [[nodiscard]] virtual Removal remove_obsolete(const std::filesystem::path& path) = 0;
};

// write_file_set over the steps of `system` (see file_io.h).
[[nodiscard]] FileSetOutcome write_set(SetSystem& system, std::span<const OutputFile> files,
                                       std::span<const std::filesystem::path> obsolete);

}  // namespace pfx::file_layer

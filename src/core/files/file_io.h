// Reading input files and writing output files, with paths as the system names them.
//
// No library served here: the standard library cannot create a file owner-only from its first moment, flush it
// to disk, or tell a device from a regular file portably, and Qt's QSaveFile widens a replaced file's mode before
// the first byte and is not available below the window. One implementation per system (file_io_posix.cpp,
// file_io_windows.cpp) sits behind this interface; CMake picks the one to build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pfx {

// A file could not be read or written. what() says what failed, on which file and why, as UTF-8
// ("could not write \"out.pem\": Permission denied"); reason() is the why alone, in the system's words.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& what, std::string reason) : std::runtime_error(what), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// The largest input read. Bundles are small (one with 5,000 certificates is about 5 MiB); anything far larger is
// refused without being read into memory.
inline constexpr std::size_t max_input_size = 64 * 1024 * 1024;

// Whether anything (a file, a folder, a device) exists under `path`. Never throws.
[[nodiscard]] bool path_exists(const std::filesystem::path& path);

// What read_file takes.
enum class InputKind {
    anything,      // a regular file, a pipe, a device: whatever the system reads
    regular_only,  // a regular file; anything else is opened without waiting for a writer and refused unread
};

// Reads the whole file at `path` as raw bytes. A regular file is refused unread when it is larger than `limit`;
// anything else (a pipe, a device) is read up to `limit` and refused past it, or with InputKind::regular_only
// refused at once ("it is not a regular file"). Throws FileError when it cannot be opened or read (a folder, no
// permission, removed meanwhile) or is too large.
[[nodiscard]] std::vector<unsigned char>
read_file(const std::filesystem::path& path, std::size_t limit = max_input_size, InputKind kind = InputKind::anything);

// Reads at most `buffer.size()` bytes from the start of the file at `path` into `buffer` and returns how many it
// read; stops early only at the end of the file. For secrets: nothing is copied anywhere but `buffer`, which the
// caller wipes. Throws FileError when the file cannot be opened or read.
[[nodiscard]] std::size_t read_file_start(const std::filesystem::path& path, std::span<unsigned char> buffer);

// Who may read a written file.
enum class FileAccess {
    usual,       // as the system creates files; a replaced file keeps its mode
    owner_only,  // the owner alone, from the moment the file exists (POSIX mode 0600; on Windows a protected DACL
                 // that grants the current user full control and nobody else)
};

// Something a write noticed about the file it replaced, for the caller to pass on: the write itself succeeded.
struct WriteWarning {
    enum class Kind {
        other_links_keep_old_contents,  // the replaced file had other hard links, which still show the old contents
        owner_not_kept,                 // FileInPlace: the new file belongs to this user, not to the old one's owner
        group_not_kept,                 // FileInPlace: the new file has this user's group, without group access
        not_removed,                    // write_file_set: a file to be removed could not be
    };
    Kind kind;
    std::filesystem::path path;  // the file written
    std::string message;         // a sentence that names the file, as UTF-8
};
using WriteWarnings = std::vector<WriteWarning>;

// Writes `bytes` to `path` so that a failure never leaves a damaged file:
// - Links are followed by the system, as a shell's redirection follows them, with every check it makes (Linux's
//   protected_symlinks refuses another user's link in a sticky folder such as /tmp, with the system's message).
// - When `path` is a regular file or does not exist, the bytes go to a temporary file in the folder of the file
//   written, created with `access` (never wider, not even for a moment), and then renamed over it in one step. A
//   file that replaces another is flushed to disk first, and the rename after it; a new file is left to the
//   system's writeback (a crash can lose only the new file, never what was there). A link to a regular file keeps
//   the link and replaces the file it points to; a link to nothing keeps the link and creates the file it points
//   to. On any failure the temporary file is removed and an existing file keeps its contents.
// - An existing file is replaced only when this user could write into it as well (a read-only file is refused, as
//   a shell's redirection refuses it), and only where a new file can be made beside it (a folder this user cannot
//   add files to is refused, saying so, rather than writing into the file where a failure would damage it).
// - When `path` exists and is neither a regular file nor a folder (a FIFO, a terminal, /dev/stdout, NUL), the
//   bytes are written through it; nothing is created or replaced. A name for a file descriptor that is not open
//   (/dev/stdout with standard output closed) fails with "Bad file descriptor".
// - A folder is an error.
// Returns what the caller should tell the user (a replaced file's other hard links keep the old contents). Throws
// FileError on failure.
[[nodiscard]] WriteWarnings write_output_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                                              FileAccess access);

// One file of a set written together.
struct OutputFile {
    std::filesystem::path path;
    std::span<const unsigned char> bytes;
    FileAccess access;
};

// What writing a set did besides writing its files.
struct FileSetOutcome {
    WriteWarnings warnings;
    std::vector<std::filesystem::path> removed;  // the files of `obsolete` that were there and are now gone
};

// Writes `files` as one change, so that whoever reads them sees the old set or the new one, never a mix: every
// file is checked and written to its own temporary file first (each as write_output_file would, with its own
// access), and only when all are complete are they renamed into place, one after another. A failure before that
// leaves every existing file as it was, and its message ends "no file of the set was changed"; a failure between the
// renames puts back the files already replaced (kept meanwhile as hard links beside them). Ending signals wait for the
// renames to finish. The files of `obsolete` that exist are removed only once all of `files` are in place; only a
// regular file or a link is removed, never a FIFO or a device, and one that is missing is not an error. Targets that
// are not regular files (a FIFO, a device) are written through once every temporary file is complete, before the
// renames. Throws FileError on failure.
[[nodiscard]] FileSetOutcome write_file_set(std::span<const OutputFile> files,
                                            std::span<const std::filesystem::path> obsolete = {});

// Who a file belongs to: its user and group numbers on POSIX systems. (On Windows a file's access list says it.)
struct FileOwner {
    std::uint64_t user = 0;
    std::uint64_t group = 0;
};

// Writes `bytes` as a new file at `path`, never over anything: where anything is under that name already (a file,
// a folder, a link, a dangling one too) it throws FileError with the reason "a file of that name is already there",
// and leaves it as it is. The file is owner-only from its first moment, given to `owner` before it has
// its name where `owner` is not this user (only the superuser may do that on POSIX; ignored on Windows), and is
// flushed to disk with its name before this returns. A failure leaves nothing under the name. Throws FileError.
void write_new_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                    const std::optional<FileOwner>& owner = std::nullopt);

// A regular file held open so that it can be read, kept and replaced where it lies as one and the same file,
// whatever anyone who may write in its folder does to the name meanwhile (swaps the file for a link to another,
// renames one into its place). The path is looked up once, when it is opened: the system follows the links in
// it then, with every check it makes, and from then on only the folder reached and the file's name in it are
// used, through a handle of each, never the path again. What is read is read through the file's own handle, and
// what a replacement displaces is checked to be that file, and put back when it is not.
class FileInPlace {
public:
    // What a listing of the file's folder found under its name: the file's device (volume) and number, and whether
    // the listing reached it through a symbolic link.
    struct Listed {
        std::uint64_t device = 0;
        std::uint64_t number = 0;
        bool through_link = false;
    };

    // Opens the file at `path` for reading. With `listed`, only that file: a link put under the name since is not
    // followed (unless the listing came through one), and any other file there is refused ("it was replaced by
    // another file meanwhile"). Throws FileError when nothing is there, it is not a regular file, or it cannot be
    // opened (on Windows also while another program has it open for writing: it is held so that nobody else can
    // write, rename or delete it until this is done with it).
    explicit FileInPlace(const std::filesystem::path& path, const std::optional<Listed>& listed = std::nullopt);
    ~FileInPlace();
    FileInPlace(const FileInPlace&) = delete;
    FileInPlace& operator=(const FileInPlace&) = delete;

    // The path as it was given, for messages.
    const std::filesystem::path& path() const { return path_; }
    // Its size and owner when it was opened (the owner on POSIX systems; zeros on Windows).
    [[nodiscard]] std::uint64_t size() const;
    [[nodiscard]] FileOwner owner() const;

    // Reads at most `buffer.size()` bytes on from where the last read ended: how many, 0 at the end. Throws
    // FileError.
    [[nodiscard]] std::size_t read_some(std::span<unsigned char> buffer);
    // Whether the file holds exactly `bytes` now, read again from its start through the same handle. Never throws.
    [[nodiscard]] bool holds(std::span<const unsigned char> bytes);

    // Writes `bytes` beside the file, in its folder, under its name followed by `suffix` ("a.pfx" + ".bak"), as
    // write_new_file writes: never over anything, owner-only, given to the file's owner, flushed to disk. Returns
    // the new file's path as the folder was reached (beside the file a link led to, not beside the link). Throws
    // FileError.
    [[nodiscard]] std::filesystem::path write_beside(const std::filesystem::path& suffix,
                                                     std::span<const unsigned char> bytes);
    // Removes what write_beside made, where that file is still under its name. Never throws.
    void remove_beside() noexcept;

    // Replaces the file with `bytes` in one step where it lies, flushed to disk, so that to everyone else it is
    // still the same file: it keeps its mode (without the setuid, setgid and sticky bits), its owner and group
    // where the process may set them, and on Windows its access list and attributes. Where the owner or the group
    // cannot be kept (an ordinary user replacing a file of another user or group), the new file is this user's,
    // its group permission bits are cleared so that no group gains access, and a warning says so. What is replaced is
    // the file held: when another file or a link was put under its name meanwhile, that is left there (put back at once
    // where it was displaced) and FileError says "it was replaced by another file meanwhile". Where the system cannot
    // exchange two names in one step (Linux's RENAME_EXCHANGE) and another user may write in the folder, nothing is
    // replaced and FileError says why. Throws FileError; the file then keeps its contents.
    [[nodiscard]] WriteWarnings replace(std::span<const unsigned char> bytes);

    struct Held;

private:
    std::filesystem::path path_;
    std::unique_ptr<Held> held_;
};

// Whether `first` and `second` name the same existing file, however each reaches it (the same name, a symbolic
// link, a hard link, another spelling of the path): on POSIX the same device and inode, on Windows the same
// volume serial number and file index. Links are followed as opening the path follows them. False when either
// names nothing or cannot be looked at. Never throws.
[[nodiscard]] bool same_file(const std::filesystem::path& first, const std::filesystem::path& second);

// Removes the temporary files of writes still in progress on any thread, so that a program that ends at once
// (the window closed during work, an ending signal) leaves none behind; a set being renamed into place is
// finished first, and a temporary file being created this moment is waited for. For good: the program is taken to
// be ending, and from then on every write, replacement or set fails at once with a FileError that says so, and
// none creates a file or puts one in place (a thread still working cannot leave one behind in the moment before
// the program ends). Async-signal-safe on POSIX. Temporary files left by a program that was killed outright are
// recognised by their name, owner and lock, and removed by the next write into the same folder.
void discard_unfinished_outputs() noexcept;

// A path, or just its last component, as UTF-8 text for messages. On POSIX the bytes are taken as they are; on
// Windows the UTF-16 name is converted.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
[[nodiscard]] std::string file_name_text(const std::filesystem::path& path);

// The description of the system error `code` (errno on POSIX, GetLastError() on Windows) as UTF-8.
[[nodiscard]] std::string system_error_text(int code);

}  // namespace pfx

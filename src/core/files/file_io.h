// Reading input files and writing output files, with paths as the system names them.
//
// No library served here: the standard library cannot create a file owner-only from its first moment, flush it
// to disk, or tell a device from a regular file portably, and Qt's QSaveFile widens a replaced file's mode before
// the first byte and is not available below the window. One implementation per system (file_io_posix.cpp,
// file_io_windows.cpp) sits behind this interface; CMake picks the one to build.
#pragma once

#include <cstddef>
#include <filesystem>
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
bool path_exists(const std::filesystem::path& path);

// Reads the whole file at `path` as raw bytes. A regular file is refused unread when it is larger than `limit`;
// anything else (a pipe, a device) is read up to `limit` and refused past it. Throws FileError when it cannot be
// opened or read (a folder, no permission, removed meanwhile) or is too large.
std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t limit = max_input_size);

// Reads at most `buffer.size()` bytes from the start of the file at `path` into `buffer` and returns how many it
// read; stops early only at the end of the file. For secrets: nothing is copied anywhere but `buffer`, which the
// caller wipes. Throws FileError when the file cannot be opened or read.
std::size_t read_file_start(const std::filesystem::path& path, std::span<unsigned char> buffer);

// Who may read a written file.
enum class FileAccess {
    usual,       // as the system creates files; a replaced file keeps its mode
    owner_only,  // the owner alone, from the moment the file exists (POSIX mode 0600; on Windows a protected DACL
                 // that grants the current user full control and nobody else)
};

// Writes `bytes` to `path` so that a failure never leaves a damaged file:
// - When `path` is a regular file or does not exist, the bytes go to a temporary file in the same folder, created
//   with `access` (never wider, not even for a moment), flushed to disk, and then renamed over `path` in one step.
//   On any failure the temporary file is removed and an existing file keeps its contents.
// - When `path` exists and is neither a regular file nor a folder (a FIFO, a terminal, /dev/stdout, NUL), the
//   bytes are written through it; nothing is created or replaced.
// - A folder is an error.
// Throws FileError on failure.
void write_output_file(const std::filesystem::path& path, std::span<const unsigned char> bytes, FileAccess access);

// Removes the temporary files of writes still in progress on any thread, so that a program that ends at once
// (the window closed during work, an interrupting signal) leaves none behind. Async-signal-safe on POSIX.
void discard_unfinished_outputs() noexcept;

// A path, or just its last component, as UTF-8 text for messages. On POSIX the bytes are taken as they are; on
// Windows the UTF-16 name is converted.
std::string path_text(const std::filesystem::path& path);
std::string file_name_text(const std::filesystem::path& path);

// The description of the system error `code` (errno on POSIX, GetLastError() on Windows) as UTF-8.
std::string system_error_text(int code);

}  // namespace pfx

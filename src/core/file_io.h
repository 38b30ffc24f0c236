// Reading an input file whole and writing an output file so that a failure never leaves it damaged.
#pragma once

#include <span>
#include <stdexcept>

#include <QByteArray>
#include <QString>

namespace pfx {

// A file could not be read or written. what() says which file and why, in the system's words.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of `bytes` as the core's functions take them.
inline std::span<const unsigned char> as_bytes(const QByteArray& bytes)
{
    return {reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// The largest input read. Bundles are small (one with 5,000 certificates is about 5 MiB); anything far larger is
// refused before it is read into memory.
inline constexpr qint64 max_input_size = 64 * 1024 * 1024;

// Reads the whole file at `path` as raw bytes. Throws FileError when it cannot be opened or read (a directory,
// no permission, removed meanwhile) or is larger than max_input_size.
QByteArray read_file(const QString& path);

// Who may read a written file.
enum class FileAccess {
    usual,       // as the system creates files (an existing file keeps its mode)
    owner_only,  // read and write for the owner alone, from the moment the file exists (POSIX mode 0600)
};

// Writes `bytes` to `path` atomically: the data goes to a temporary file beside the target, which replaces the
// target in one step once everything is written and synced. On any failure the temporary file is removed and
// an existing target keeps its old contents. Throws FileError on failure.
void write_file_atomically(const QString& path, std::span<const char> bytes, FileAccess access);

}  // namespace pfx

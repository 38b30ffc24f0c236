// The file layer on POSIX systems (Linux first: O_TMPFILE is used where the file system offers it).
#include "files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

namespace pfx {

namespace {

[[noreturn]] void fail(const char* action, const std::filesystem::path& path, const std::string& reason)
{
    throw FileError(std::string("could not ") + action + " \"" + path_text(path) + "\": " + reason, reason);
}

[[noreturn]] void fail_errno(const char* action, const std::filesystem::path& path, int code)
{
    fail(action, path, system_error_text(code));
}

// A file descriptor closed when the guard ends.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports whether the close succeeded (a late write error can surface here).
    bool close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int fd = -1;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes every byte; returns 0 or the errno of the failed write.
int write_all(int fd, std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

std::string too_large(std::size_t limit)
{
    return "it is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB, far more than any PKCS#12 bundle";
}

// The path of the file a write to `path` ends up in: symbolic links are followed, so that replacing the file
// keeps the link and its target's folder receives the temporary file. A missing file is its own target.
std::filesystem::path resolved_target(const std::filesystem::path& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::filesystem::path target(resolved);
    std::free(resolved);
    return target;
}

// The file being written, until it is renamed over the target: created owner-only in the target's folder with a
// short name (so that a target name of the longest length the system allows still works), unlinked again unless
// it was committed.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target)
        : folder_(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."))
    {
#ifdef O_TMPFILE
        // An unnamed file that no one else can open at all until it is complete; file systems without it (NFS,
        // SMB, many FUSE systems) refuse with EOPNOTSUPP or EISDIR, and the named way below serves.
        fd_.reset(open_retrying(folder_.c_str(), O_TMPFILE | O_WRONLY, S_IRUSR | S_IWUSR));
        if (fd_)
            return;
#endif
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = folder_ / unique_name(random);
            fd_.reset(open_retrying(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR));
            if (fd_) {
                name_ = candidate;
                return;
            }
            if (errno != EEXIST)
                break;
        }
        error_ = errno;
    }
    ~TemporaryFile()
    {
        fd_.reset();
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const
    {
        return fd_.get();
    }
    int creation_error() const
    {
        return fd_ ? 0 : error_;
    }

    // Gives the unnamed file a name in the folder, ready to be renamed; returns 0 or an errno.
    int name_it()
    {
        if (!name_.empty())
            return 0;
        std::random_device random;
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = folder_ / unique_name(random);
            // Through /proc, which needs no privilege; without /proc, directly, which needs CAP_DAC_READ_SEARCH.
            int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
            if (linked != 0 && errno == ENOENT)
                linked = ::linkat(fd_.get(), "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH);
#endif
            if (linked == 0) {
                name_ = candidate;
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }

    // Closes the file and renames it over `target`; returns 0 or an errno. After success nothing is left to
    // remove.
    int commit(const std::filesystem::path& target)
    {
        if (const int error = name_it())
            return error;
        if (!fd_.close())
            return errno;
        if (::rename(name_.c_str(), target.c_str()) != 0)
            return errno;
        name_.clear();
        // The rename itself reaches the disk with the folder; a failure here loses nothing already written.
        const Descriptor folder(open_retrying(folder_.c_str(), O_RDONLY | O_DIRECTORY));
        if (folder)
            ::fsync(folder.get());
        return 0;
    }

private:
    static std::string unique_name(std::random_device& random)
    {
        static constexpr char digits[] = "0123456789abcdef";
        std::string name = ".pfx-";
        for (int index = 0; index < 2; ++index) {
            unsigned value = random();
            for (int digit = 0; digit < 8; ++digit, value >>= 4)
                name += digits[value & 0xF];
        }
        return name + ".tmp";
    }

    std::filesystem::path folder_;
    Descriptor fd_;
    std::filesystem::path name_;
    int error_ = 0;
};

// The mode a file written with usual access ends with: a replaced file's own, otherwise what the process's
// creation mask allows.
mode_t usual_mode(const struct stat* existing)
{
    if (existing != nullptr)
        return existing->st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void write_through(const std::filesystem::path& path, std::span<const unsigned char> bytes)
{
    // Nothing is created or truncated: the write goes to whatever the device or pipe is.
    const Descriptor fd(open_retrying(path.c_str(), O_WRONLY | O_NOCTTY));
    if (!fd)
        fail_errno("write", path, errno);
    if (const int error = write_all(fd.get(), bytes))
        fail_errno("write", path, error);
}

}  // namespace

bool path_exists(const std::filesystem::path& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t limit)
{
    const Descriptor fd(open_retrying(path.c_str(), O_RDONLY | O_NOCTTY));
    if (!fd)
        fail_errno("open", path, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail_errno("read", path, errno);
    if (S_ISDIR(status.st_mode))
        fail_errno("read", path, EISDIR);
    const bool regular = S_ISREG(status.st_mode);
    if (regular && static_cast<std::uintmax_t>(status.st_size) > limit)
        fail("read", path, too_large(limit));

    // Read no more than the limit allows, also when the file grows meanwhile or has no size (a pipe).
    std::vector<unsigned char> bytes(regular ? static_cast<std::size_t>(status.st_size) + 1 : 64 * 1024);
    std::size_t length = 0;
    for (;;) {
        if (length == bytes.size()) {
            if (length > limit)
                break;
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + length, bytes.size() - length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("read", path, errno);
        }
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    if (length > limit)
        fail("read", path, too_large(limit));
    bytes.resize(length);
    return bytes;
}

std::size_t read_file_start(const std::filesystem::path& path, std::span<unsigned char> buffer)
{
    const Descriptor fd(open_retrying(path.c_str(), O_RDONLY | O_NOCTTY));
    if (!fd)
        fail_errno("open", path, errno);
    std::size_t length = 0;
    while (length < buffer.size()) {
        const ssize_t got = ::read(fd.get(), buffer.data() + length, buffer.size() - length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("read", path, errno);
        }
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    return length;
}

void write_output_file(const std::filesystem::path& path, std::span<const unsigned char> bytes, FileAccess access)
{
    if (path.empty())
        fail_errno("write", path, ENOENT);
    const std::filesystem::path target = resolved_target(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        fail_errno("write", path, EISDIR);
    if (exists && !S_ISREG(existing.st_mode)) {
        write_through(path, bytes);
        return;
    }

    TemporaryFile temporary(target);
    if (const int error = temporary.creation_error())
        fail_errno("write", path, error);
    // Created owner-only; a file with usual access gets its final mode only once all of it is written, and a key
    // file keeps 0600 whatever the process's creation mask made of it.
    const mode_t mode =
        access == FileAccess::owner_only ? (S_IRUSR | S_IWUSR) : usual_mode(exists ? &existing : nullptr);
    if (const int error = write_all(temporary.fd(), bytes))
        fail_errno("write", path, error);
    if (::fsync(temporary.fd()) != 0 && errno != EINVAL)
        fail_errno("write", path, errno);
    if (::fchmod(temporary.fd(), mode) != 0)
        fail_errno("protect", path, errno);
    if (const int error = temporary.commit(target))
        fail_errno("write", path, error);
}

std::string path_text(const std::filesystem::path& path)
{
    return path.native();
}

std::string file_name_text(const std::filesystem::path& path)
{
    return path.filename().native();
}

std::string system_error_text(int code)
{
    return std::generic_category().message(code);
}

void discard_unfinished_outputs() noexcept
{
    // Every temporary file so far is unnamed until it is complete, or removed by its owner on every path.
}

}  // namespace pfx

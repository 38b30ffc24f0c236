// The in-place upgrade's file operations on POSIX systems, over the file layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audit/in_place_file.h"
#include "files/file_io.h"

namespace pfx::audit {

namespace {

[[noreturn]] void fail(const char* action, const std::filesystem::path& path, const std::string& reason)
{
    throw FileError(std::string("could not ") + action + " \"" + path_text(path) + "\": " + reason, reason);
}

}  // namespace

std::optional<FileIdentity> identity_of(const std::filesystem::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b)
{
    const std::optional<FileIdentity> first = identity_of(a);
    return first && first == identity_of(b);
}

ReplaceTarget check_replaceable(const std::filesystem::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        fail("replace", path, system_error_text(errno));
    if (!S_ISREG(status.st_mode))
        fail("replace", path, "it is not a regular file");
    if (status.st_uid != ::geteuid()) {
        fail("replace", path,
             "it belongs to another user (" + std::to_string(status.st_uid) +
                 "), and the new file would belong to this one; run the upgrade as its owner");
    }
    return {status.st_nlink > 1 ? static_cast<std::size_t>(status.st_nlink - 1) : 0};
}

void keep_backup(const std::filesystem::path& backup, std::span<const unsigned char> old_bytes)
{
    // O_EXCL and O_NOFOLLOW: nothing already there, a link planted under the name least of all, is written through.
    int opened = -1;
    do {
        opened = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        if (errno == EEXIST)
            fail("keep the old file as", backup, "a file of that name is already there; it is left as it is");
        fail("keep the old file as", backup, system_error_text(errno));
    }
    int error = 0;
    while (!old_bytes.empty() && error == 0) {
        const ssize_t written = ::write(opened, old_bytes.data(), old_bytes.size());
        if (written < 0 && errno != EINTR)
            error = errno;
        else if (written > 0)
            old_bytes = old_bytes.subspan(static_cast<std::size_t>(written));
    }
    if (error == 0 && ::fsync(opened) != 0 && errno != EINVAL)
        error = errno;
    if (::close(opened) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0) {
        ::unlink(backup.c_str());
        fail("keep the old file as", backup, system_error_text(error));
    }
}

void discard_backup(const std::filesystem::path& backup) noexcept
{
    ::unlink(backup.c_str());
}

void replace_keeping_access(const std::filesystem::path& path, std::span<const unsigned char> bytes)
{
    // The file layer writes a temporary file with the target's mode, flushes it and renames it over the target.
    write_output_file(path, bytes, FileAccess::usual);
}

}  // namespace pfx::audit

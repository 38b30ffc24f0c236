// The backup of an in-place upgrade on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "audit/backup_file.h"
#include "files/file_io.h"

namespace pfx::audit {

namespace {

const std::string already_there = "a file of that name is already there; it is left as it is";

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

FileOwner check_replaceable(const std::filesystem::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        fail("replace", path, system_error_text(errno));
    if (!S_ISREG(status.st_mode))
        fail("replace", path, "it is not a regular file");
    // Only the superuser can give a file to another user: anyone else would leave the upgraded file theirs.
    if (status.st_uid != ::geteuid() && ::geteuid() != 0) {
        fail("replace", path,
             "it belongs to another user (" + std::to_string(status.st_uid) +
                 "), and the new file would belong to this one; run the upgrade as its owner");
    }
    return {static_cast<std::uint64_t>(status.st_uid), static_cast<std::uint64_t>(status.st_gid)};
}

void keep_backup(const std::filesystem::path& backup, std::span<const unsigned char> old_bytes, const FileOwner& owner)
{
    const std::filesystem::path folder = backup.has_parent_path() ? backup.parent_path() : ".";
    // Written whole into an unnamed file, then given its name in one step: a program ended meanwhile leaves no
    // half backup. File systems without O_TMPFILE get the file created under its name, as a fallback.
    int opened = -1;
    bool unnamed = false;
#ifdef O_TMPFILE
    do {
        opened = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    } while (opened < 0 && errno == EINTR);
    unnamed = opened >= 0;
#endif
    if (!unnamed) {
        // O_EXCL and O_NOFOLLOW: nothing already there, a link planted under the name least of all, is written
        // through.
        do {
            opened = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0)
            fail("keep the old file as", backup, errno == EEXIST ? already_there : system_error_text(errno));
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
    // The superuser keeps another user's old file for that user: theirs alone, as the file was.
    if (error == 0 && static_cast<std::uint64_t>(::geteuid()) != owner.user &&
        ::fchown(opened, static_cast<uid_t>(owner.user), static_cast<gid_t>(owner.group)) != 0)
        error = errno;
    if (error == 0 && unnamed) {
        // A link to the name fails when anything is there, a link included, and follows nothing there.
        const std::string self = "/proc/self/fd/" + std::to_string(opened);
        int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, backup.c_str(), AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
        if (linked != 0 && errno == ENOENT)
            linked = ::linkat(opened, "", AT_FDCWD, backup.c_str(), AT_EMPTY_PATH);
#endif
        if (linked != 0) {
            const int link_error = errno;
            ::close(opened);
            fail("keep the old file as", backup, link_error == EEXIST ? already_there : system_error_text(link_error));
        }
    }
    if (::close(opened) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0) {
        if (!unnamed)
            ::unlink(backup.c_str());
        fail("keep the old file as", backup, system_error_text(error));
    }
    // The backup's name reaches the disk before the file it stands for is replaced.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
}

void discard_backup(const std::filesystem::path& backup) noexcept
{
    ::unlink(backup.c_str());
}

}  // namespace pfx::audit

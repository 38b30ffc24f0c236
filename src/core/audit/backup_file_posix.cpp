// The backup of an in-place upgrade on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "audit/backup_file.h"
#include "files/file_io_shared.h"

namespace pfx::audit {

using file_layer::fail;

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

void discard_backup(const std::filesystem::path& backup) noexcept
{
    ::unlink(backup.c_str());
}

}  // namespace pfx::audit

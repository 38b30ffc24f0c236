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

FileOwner check_replaceable(const FileInPlace& file)
{
    const FileOwner owner = file.owner();
    // Only the superuser can give a file to another user: anyone else would leave the upgraded file theirs.
    if (owner.user != ::geteuid() && ::geteuid() != 0) {
        fail("replace", file.path(),
             "it belongs to another user (" + std::to_string(owner.user) +
                 "), and the new file would belong to this one; run the upgrade as its owner");
    }
    return owner;
}

}  // namespace pfx::audit

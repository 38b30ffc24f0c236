// Whether an in-place upgrade's new file can be its owner's, on POSIX systems.
#include <unistd.h>

#include <string>

#include "audit/owner_check.h"
#include "files/file_io_shared.h"

namespace pfx::audit {

using file_layer::fail;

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

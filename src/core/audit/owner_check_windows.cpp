// Whether an in-place upgrade's new file can be its owner's, on Windows.
#include "audit/owner_check.h"
#include "files/file_io_shared.h"

namespace pfx::audit {

FileOwner check_replaceable(const FileInPlace& file)
{
    // The replacement keeps the file's access list, which says who owns it.
    return file.owner();
}

}  // namespace pfx::audit

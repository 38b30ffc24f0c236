// What an in-place upgrade checks beside the file layer's FileInPlace: that the new file can be given back to the
// old one's owner. One implementation per system (owner_check_posix.cpp, owner_check_windows.cpp).
#pragma once

#include "audit/bundle_tree.h"
#include "files/file_io.h"

namespace pfx::audit {

// Checks that `file` is one whose replacement stays its owner's: one this user owns, or on POSIX any for the
// superuser, whom the replacement lets give the new file back to its owner. Returns its owner. Throws FileError
// saying why not.
[[nodiscard]] FileOwner check_replaceable(const FileInPlace& file);

}  // namespace pfx::audit

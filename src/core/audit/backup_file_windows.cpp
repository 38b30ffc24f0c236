// The backup of an in-place upgrade on Windows.
#include <windows.h>

#include "audit/backup_file.h"
#include "files/file_io_shared.h"

namespace pfx::audit {

std::optional<FileIdentity> identity_of(const std::filesystem::path& path)
{
    // Opened for no access at all, which any file allows, and with backup semantics, which folders need.
    const HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = ::GetFileInformationByHandle(file, &information) != 0;
    ::CloseHandle(file);
    if (!known)
        return std::nullopt;
    return FileIdentity{information.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

FileOwner check_replaceable(const FileInPlace& file)
{
    // The replacement keeps the file's access list, which says who owns it.
    return file.owner();
}

}  // namespace pfx::audit

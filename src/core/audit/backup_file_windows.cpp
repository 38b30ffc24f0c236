// The backup of an in-place upgrade on Windows.
#include <windows.h>

#include <system_error>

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

FileOwner check_replaceable(const std::filesystem::path& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error)
        file_layer::fail("replace", path, system_error_text(error.value()));
    if (!std::filesystem::is_regular_file(status))
        file_layer::fail("replace", path, "it is not a regular file");
    // replace_file keeps the file's access list, owner included.
    return {};
}

void discard_backup(const std::filesystem::path& backup) noexcept
{
    std::error_code error;
    std::filesystem::remove(backup, error);
}

}  // namespace pfx::audit

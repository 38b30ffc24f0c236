// The backup of an in-place upgrade on Windows.
#include <windows.h>

#include <system_error>

#include "audit/backup_file.h"
#include "files/file_io.h"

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
    if (error) {
        throw FileError("could not replace \"" + path_text(path) + "\": " + system_error_text(error.value()),
                        system_error_text(error.value()));
    }
    if (!std::filesystem::is_regular_file(status))
        throw FileError("could not replace \"" + path_text(path) + "\": it is not a regular file",
                        "it is not a regular file");
    // replace_file keeps the file's access list, owner included.
    return {};
}

void keep_backup(const std::filesystem::path& backup, std::span<const unsigned char> old_bytes, const FileOwner&)
{
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(backup, error))) {
        const std::string reason = "a file of that name is already there; it is left as it is";
        throw FileError("could not keep the old file as \"" + path_text(backup) + "\": " + reason, reason);
    }
    write_output_file(backup, old_bytes, FileAccess::owner_only);
}

void discard_backup(const std::filesystem::path& backup) noexcept
{
    std::error_code error;
    std::filesystem::remove(backup, error);
}

}  // namespace pfx::audit

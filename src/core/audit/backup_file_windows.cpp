// The in-place upgrade's file operations on Windows, over the file layer.
#include <windows.h>

#include <system_error>

#include "audit/in_place_file.h"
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

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b)
{
    const std::optional<FileIdentity> first = identity_of(a);
    return first && first == identity_of(b);
}

ReplaceTarget check_replaceable(const std::filesystem::path& path)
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
    const std::uintmax_t links = std::filesystem::hard_link_count(path, error);
    return {!error && links > 1 ? static_cast<std::size_t>(links - 1) : 0};
}

void keep_backup(const std::filesystem::path& backup, std::span<const unsigned char> old_bytes, const ReplaceTarget&)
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

std::string replace_keeping_access(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                                   const ReplaceTarget&)
{
    write_output_file(path, bytes, FileAccess::usual);
    return {};
}

}  // namespace pfx::audit

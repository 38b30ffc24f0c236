// Reading the files of an audit on Windows.
#include <windows.h>

#include <span>

#include "audit/bundle_file_read.h"
#include "files/file_io_windows.h"

namespace pfx::audit {

namespace {

// A file handle closed when the guard ends.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

namespace {

FileIdentity identity(const BY_HANDLE_FILE_INFORMATION& information)
{
    return {information.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow_link)
{
    // Opened for no access at all, which any file allows, and with backup semantics, which folders need.
    const Handle file(
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (file.get() == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(file.get(), &information))
        return std::nullopt;
    return identity(information);
}

BundleFile read_bundle_file(const std::filesystem::path& path, std::size_t limit,
                            const std::function<void(std::uint64_t size)>& before_reading,
                            const std::optional<ListedFile>& listed)
{
    // Others may go on reading, writing and renaming the file meanwhile, as with any reader. A link put under a
    // listed name since is opened as the link itself, and so is not the file listed.
    const DWORD no_link = listed && !listed->through_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | no_link, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE && listed && ::GetLastError() == ERROR_FILE_NOT_FOUND)
        return bundle_reading::failed(std::string(replaced_since_listed));
    if (file.get() == INVALID_HANDLE_VALUE)
        return bundle_reading::failed("could not open it: " + system_error_text(static_cast<int>(::GetLastError())));
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = ::GetFileInformationByHandle(file.get(), &information) != 0;
    if (listed && (!known || identity(information) != listed->identity))
        return bundle_reading::failed(std::string(replaced_since_listed));
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !known ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        BundleFile bundle;
        bundle.kind = BundleFile::Kind::not_regular;
        return bundle;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    return bundle_reading::read_open_file(size, limit, before_reading, [&](std::span<unsigned char> buffer) {
        return read_some(file.get(), buffer, path);
    });
}

}  // namespace pfx::audit

// Reading the files of an audit on Windows.
#include <windows.h>

#include <algorithm>

#include "audit/bundle_tree.h"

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

// Reads into `buffer` until it is full or the file ends; returns false when a read fails.
bool read_fully(HANDLE file, unsigned char* buffer, std::size_t size, std::size_t& length)
{
    length = 0;
    while (length < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - length, 1U << 30));
        DWORD got = 0;
        if (!::ReadFile(file, buffer + length, chunk, &got, nullptr))
            return false;
        if (got == 0)
            break;
        length += got;
    }
    return true;
}

BundleFile failed(std::string reason)
{
    BundleFile file;
    file.kind = BundleFile::Kind::failed;
    file.reason = std::move(reason);
    return file;
}

std::string too_large(std::size_t limit)
{
    return "it is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB, far more than any PKCS#12 bundle";
}

}  // namespace

BundleFile read_bundle_file(const std::filesystem::path& path, std::size_t limit,
                            const std::function<void(std::uint64_t size)>& before_reading)
{
    // Others may go on reading, writing and renaming the file meanwhile, as with any reader.
    const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return failed("could not open it: " + system_error_text(static_cast<int>(::GetLastError())));
    BundleFile bundle;
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        bundle.kind = BundleFile::Kind::not_regular;
        return bundle;
    }
    unsigned char start[pkcs12_start_length];
    std::size_t start_length = 0;
    if (!read_fully(file.get(), start, sizeof start, start_length))
        return failed("could not read it: " + system_error_text(static_cast<int>(::GetLastError())));
    if (!begins_like_pkcs12({start, start_length})) {
        bundle.kind = BundleFile::Kind::other;
        return bundle;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size > limit)
        return failed(too_large(limit));
    if (before_reading)
        before_reading(size);
    // One byte more than the size says, to see a file that grew meanwhile.
    bundle.bytes.resize(static_cast<std::size_t>(size) + 1);
    std::copy(start, start + start_length, bundle.bytes.begin());
    std::size_t length = start_length;
    for (;;) {
        if (length == bundle.bytes.size()) {
            if (length > limit)
                break;
            bundle.bytes.resize(std::min(bundle.bytes.size() * 2, limit + 1));
        }
        std::size_t got = 0;
        if (!read_fully(file.get(), bundle.bytes.data() + length, bundle.bytes.size() - length, got))
            return failed("could not read it: " + system_error_text(static_cast<int>(::GetLastError())));
        length += got;
        if (length < bundle.bytes.size())
            break;
    }
    if (length > limit)
        return failed(too_large(limit));
    bundle.bytes.resize(length);
    bundle.kind = BundleFile::Kind::bundle;
    return bundle;
}

}  // namespace pfx::audit

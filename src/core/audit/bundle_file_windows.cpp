// Reading the files of an audit on Windows.
#include <windows.h>

#include <algorithm>
#include <span>

#include "audit/bundle_tree.h"
#include "files/file_io_shared.h"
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

BundleFile failed(std::string reason)
{
    BundleFile file;
    file.kind = BundleFile::Kind::failed;
    file.reason = std::move(reason);
    return file;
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
    const auto read_some_of_it = [&](std::span<unsigned char> buffer) { return read_some(file.get(), buffer, path); };
    try {
        unsigned char start[pkcs12_start_length];
        const std::size_t start_length = file_layer::read_up_to(start, read_some_of_it);
        if (!begins_like_pkcs12({start, start_length})) {
            bundle.kind = BundleFile::Kind::other;
            return bundle;
        }
        const std::uint64_t size =
            (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
        if (size > limit)
            return failed(file_layer::too_large(limit));
        if (before_reading)
            before_reading(size);
        // One byte more than the size says, to see a file that grew meanwhile (and room for the start already read,
        // should it have grown since it was measured).
        bundle.bytes.resize(std::max(static_cast<std::size_t>(size), start_length) + 1);
        std::copy(start, start + start_length, bundle.bytes.begin());
        file_layer::read_rest(bundle.bytes, start_length, limit, read_some_of_it);
    } catch (const FileError& error) {
        return failed("could not read it: " + error.reason());
    }
    if (bundle.bytes.size() > limit)
        return failed(file_layer::too_large(limit));
    bundle.kind = BundleFile::Kind::bundle;
    return bundle;
}

}  // namespace pfx::audit

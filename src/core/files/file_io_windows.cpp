// The file layer on Windows: UTF-16 paths, a security descriptor of our own for owner-only files, and a rename
// that replaces the target in one step.
#include "files/file_io_windows.h"
#include "files/file_io.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>

namespace pfx {

namespace {

// "An operation is not supported on a directory." (MinGW-w64's headers lack the name.)
constexpr DWORD error_directory_not_supported = 336;

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
// An open kernel object, closed when it goes. Never holds INVALID_HANDLE_VALUE: see file_handle().
using HandlePtr = std::unique_ptr<void, HandleCloser>;

// CreateFileW reports failure with INVALID_HANDLE_VALUE rather than null.
HandlePtr file_handle(HANDLE handle)
{
    return HandlePtr(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

std::string utf8_of(std::wstring_view text)
{
    if (text.empty())
        return {};
    // Unpaired surrogates, which file names may hold, become U+FFFD.
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

[[noreturn]] void fail(const char* action, const std::filesystem::path& path, const std::string& reason)
{
    throw FileError(std::string("could not ") + action + " \"" + path_text(path) + "\": " + reason, reason);
}

[[noreturn]] void fail_code(const char* action, const std::filesystem::path& path, DWORD code)
{
    fail(action, path, system_error_text(static_cast<int>(code)));
}

[[noreturn]] void fail_last(const char* action, const std::filesystem::path& path)
{
    fail_code(action, path, ::GetLastError());
}

std::string too_large(std::size_t limit)
{
    return "it is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB, far more than any PKCS#12 bundle";
}

// The form of `path` that Win32 functions take: as it is when it fits in MAX_PATH, so that the system parses it
// as it always does (device names such as NUL included); a longer one made absolute and given the \\?\ prefix,
// which lifts that limit (a folder name of 200 characters and a file name of 255 are each allowed, and together
// they must still work).
std::wstring system_form(const std::filesystem::path& path)
{
    const std::wstring& native = path.native();
    if (native.starts_with(L"\\\\?\\") || native.starts_with(L"\\\\.\\"))
        return native;
    const DWORD size = ::GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return native;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(native.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size || length < MAX_PATH)
        return native;
    full.resize(length);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\"))
        return full;
    if (full.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

DWORD attributes_of(const std::filesystem::path& path)
{
    return ::GetFileAttributesW(system_form(path).c_str());
}

bool is_folder(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HandlePtr open_for_reading(const std::filesystem::path& path)
{
    // Others may go on reading, writing or even renaming the file meanwhile, as with any reader on Windows.
    return file_handle(::CreateFileW(system_form(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// A folder cannot be opened as a file; Windows says "Access is denied", which misleads, so it is named instead.
[[noreturn]] void fail_open(const char* action, const std::filesystem::path& path)
{
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED && is_folder(attributes_of(path)))
        fail_code(action, path, error_directory_not_supported);
    fail_code(action, path, code);
}

// Reads into `buffer` until it is full or the input ends; returns the count, or throws.
std::size_t read_up_to(HANDLE file, std::span<unsigned char> buffer, const std::filesystem::path& path)
{
    std::size_t length = 0;
    while (length < buffer.size()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - length, 1u << 20));
        DWORD got = 0;
        if (!::ReadFile(file, buffer.data() + length, wanted, &got, nullptr)) {
            // The writer of a pipe closing its end is the end of the input.
            if (::GetLastError() == ERROR_BROKEN_PIPE)
                break;
            fail_last("read", path);
        }
        if (got == 0)
            break;
        length += got;
    }
    return length;
}

// A security descriptor that lets the current user (the process token's user, not its default owner, which for
// an elevated administrator is the Administrators group) do anything with the file and nobody else anything: the
// user owns the file, and a protected DACL with one ACE takes nothing from the folder.
class OwnerOnlySecurity {
public:
    // Returns 0 or the error of the step that failed.
    DWORD build()
    {
        HANDLE raw_token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token))
            return ::GetLastError();
        const HandlePtr token(raw_token);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        if (size == 0)
            return ::GetLastError();
        token_user_.resize(size);
        if (!::GetTokenInformation(token.get(), TokenUser, token_user_.data(), size, &size))
            return ::GetLastError();
        const PSID user = reinterpret_cast<const TOKEN_USER*>(token_user_.data())->User.Sid;

        acl_.resize((sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user) + sizeof(DWORD) - 1) /
                    sizeof(DWORD));
        const auto acl = reinterpret_cast<PACL>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorOwner(&descriptor_, user, FALSE) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return ::GetLastError();
        }
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return 0;
    }

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> token_user_;
    std::vector<DWORD> acl_;  // DWORD-aligned, as an ACL must be
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The file being written, until it is renamed over the target: created in the target's folder with a short name
// (so that a target name of the longest length the system allows still works) and, when asked, owner-only from
// its first moment; deleted again unless it was committed.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& target, SECURITY_ATTRIBUTES* security)
    {
        const std::filesystem::path folder =
            target.has_parent_path() ? target.parent_path() : std::filesystem::path(L".");
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate = folder / unique_name(random);
            // No one else may open it while it is written; CREATE_NEW never takes over a file that is there.
            file_ = file_handle(::CreateFileW(system_form(candidate).c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file_) {
                name_ = system_form(candidate);
                return;
            }
            error_ = ::GetLastError();
            if (error_ != ERROR_FILE_EXISTS && error_ != ERROR_ALREADY_EXISTS)
                return;
        }
    }
    ~TemporaryFile()
    {
        file_.reset();
        if (!name_.empty())
            ::DeleteFileW(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    HANDLE handle() const { return file_.get(); }
    DWORD creation_error() const { return file_ ? 0 : error_; }

    // Flushes and closes the file and renames it over `target`; returns 0 or the error. After success nothing is
    // left to delete.
    DWORD commit(const std::filesystem::path& target)
    {
        if (!::FlushFileBuffers(file_.get()))
            return ::GetLastError();
        if (!::CloseHandle(file_.release()))
            return ::GetLastError();
        // Write-through: the call returns once the rename itself is on the disk.
        if (!::MoveFileExW(name_.c_str(), system_form(target).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return ::GetLastError();
        }
        name_.clear();
        return 0;
    }

private:
    static std::wstring unique_name(std::random_device& random)
    {
        static constexpr wchar_t digits[] = L"0123456789abcdef";
        std::wstring name = L".pfx-";
        for (int index = 0; index < 2; ++index) {
            unsigned value = random();
            for (int digit = 0; digit < 8; ++digit, value >>= 4)
                name += digits[value & 0xF];
        }
        return name + L".tmp";
    }

    HandlePtr file_;
    std::wstring name_;
    DWORD error_ = ERROR_FILE_EXISTS;
};

// The path of the file a write to `path` ends up in: a symbolic link is followed, so that replacing the file
// keeps the link and its target's folder receives the temporary file. Anything else is its own target.
std::filesystem::path resolved_target(const std::filesystem::path& path, DWORD attributes)
{
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return path;
    const HandlePtr file =
        file_handle(::CreateFileW(system_form(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file)
        return path;
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(file.get(), final_path.data(),
                                                         static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
        if (length == 0)
            return path;
        if (length < final_path.size()) {
            final_path.resize(length);
            return final_path;
        }
        final_path.resize(length);
    }
}

}  // namespace

DWORD write_all(HANDLE file, std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr))
            return ::GetLastError();
        if (written == 0)
            return ERROR_WRITE_FAULT;
        bytes = bytes.subspan(written);
    }
    return 0;
}

bool path_exists(const std::filesystem::path& path)
{
    if (path.empty())
        return false;
    if (attributes_of(path) != INVALID_FILE_ATTRIBUTES)
        return true;
    // A file that is there but held open without sharing (a page file, say) cannot even be looked at.
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t limit)
{
    const HandlePtr file = open_for_reading(path);
    if (!file)
        fail_open("open", path);
    const bool regular = ::GetFileType(file.get()) == FILE_TYPE_DISK;
    std::size_t expected = 64 * 1024;
    if (regular) {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(file.get(), &size))
            fail_last("read", path);
        if (static_cast<std::uint64_t>(size.QuadPart) > limit)
            fail("read", path, too_large(limit));
        expected = static_cast<std::size_t>(size.QuadPart);
    }

    // Read no more than the limit allows, also when the file grows meanwhile or has no size (a pipe).
    std::vector<unsigned char> bytes(expected + 1);
    std::size_t length = 0;
    for (;;) {
        const std::size_t got = read_up_to(file.get(), std::span(bytes).subspan(length), path);
        length += got;
        if (length < bytes.size() || length > limit)
            break;
        bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    if (length > limit)
        fail("read", path, too_large(limit));
    bytes.resize(length);
    return bytes;
}

std::size_t read_file_start(const std::filesystem::path& path, std::span<unsigned char> buffer)
{
    const HandlePtr file = open_for_reading(path);
    if (!file)
        fail_open("open", path);
    return read_up_to(file.get(), buffer, path);
}

WriteWarnings write_output_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                                FileAccess access)
{
    if (path.empty())
        fail_code("write", path, ERROR_PATH_NOT_FOUND);
    const DWORD attributes = attributes_of(path);
    if (is_folder(attributes))
        fail_code("write", path, error_directory_not_supported);

    // Something that is there and is not a file on a disk (NUL, CON, a named pipe) is written through: opened
    // without creating or truncating anything. Opening is the only way to tell: a pipe or a device need not show
    // any attributes, and the handle that says what it is must be the one written, since a pipe instance taken
    // by the first open is not there for a second one.
    if (HandlePtr existing =
            file_handle(::CreateFileW(system_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {
        if (::GetFileType(existing.get()) != FILE_TYPE_DISK) {
            if (const DWORD error = write_all(existing.get(), bytes))
                fail_code("write", path, error);
            return {};
        }
    }

    const std::filesystem::path target = resolved_target(path, attributes);
    OwnerOnlySecurity owner_only;
    if (access == FileAccess::owner_only) {
        if (const DWORD error = owner_only.build())
            fail_code("protect", path, error);
    }
    TemporaryFile temporary(target, access == FileAccess::owner_only ? owner_only.attributes() : nullptr);
    if (const DWORD error = temporary.creation_error())
        fail_code("write", path, error);
    if (const DWORD error = write_all(temporary.handle(), bytes))
        fail_code("write", path, error);
    if (const DWORD error = temporary.commit(target))
        fail_code("write", path, error);
    return {};
}

FileSetOutcome write_file_set(std::span<const OutputFile> files, std::span<const std::filesystem::path>)
{
    // Not written together yet: one after another.
    FileSetOutcome outcome;
    for (const OutputFile& file : files) {
        WriteWarnings warnings = write_output_file(file.path, file.bytes, file.access);
        outcome.warnings.insert(outcome.warnings.end(), warnings.begin(), warnings.end());
    }
    return outcome;
}

WriteWarnings replace_file(const std::filesystem::path& path, std::span<const unsigned char>,
                           const std::filesystem::path&)
{
    fail_code("write", path, ERROR_CALL_NOT_IMPLEMENTED);
}

bool same_file(const std::filesystem::path&, const std::filesystem::path&)
{
    return false;
}

std::string path_text(const std::filesystem::path& path)
{
    return utf8_of(path.native());
}

std::string file_name_text(const std::filesystem::path& path)
{
    return utf8_of(path.filename().native());
}

std::string system_error_text(int code)
{
    wchar_t buffer[512];
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                         0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view text(buffer, length);
    // Windows ends its messages with a full stop and a line break; the messages they go into are sentences of
    // their own.
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.remove_suffix(1);
    if (text.empty())
        return "system error " + std::to_string(static_cast<unsigned long>(code));
    return utf8_of(text);
}

void discard_unfinished_outputs() noexcept
{
    // Every temporary file so far is unnamed until it is complete, or removed by its owner on every path.
}

}  // namespace pfx
